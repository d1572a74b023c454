#include "driver/restore.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "lib/config_header.h"
#include "lib/durability.h"
#include "lib/file_errors.h"
#include "lib/file_failure.h"
#include "lib/file_owner.h"
#include "lib/file_system.h"
#include "lib/journal.h"
#include "lib/paths.h"
#include "lib/record_io.h"
#include "lib/transaction.h"
#include "lib/undo.h"

namespace kelvor {
namespace {

bool Exists(FileSystem& files, const std::string& path, FileStatus* found = nullptr) {
  FileStatus st;
  const bool there = !HasZeroByte(path) && files.StatusOf(path, false, st) == 0;
  if (there && found) *found = st;
  return there;
}

FileIdentity FoundAt(FileSystem& files, const std::string& path) {
  FileStatus st;
  return Exists(files, path, &st) ? IdentityOf(st) : FileIdentity{};
}

std::string NameIn(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A name the program itself would give: no empty, "." or ".." component a manifest could lead elsewhere with.
bool PlainPath(const std::string& path) {
  if (path.empty() || HasZeroByte(path)) return false;
  if (path == ".") return true;
  size_t start = path[0] == '/' ? 1 : 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// The step file of a rung killed before its commit (no entries when there is none or it cannot be read).
UndoManifest StepFileOf(FileSystem& files) {
  UndoManifest step;
  std::string bytes;
  if (FileStatus st; Exists(files, kUndoStep, &st) && st.kind == FileStatus::Kind::kRegular &&
                     ReadFileBytes(files, kUndoStep, bytes) == kFileOk)
    DecodeUndoManifest(bytes, step);
  ClearFileFailure();
  return step;
}

uint16_t SetTimesOf(FileSystem& files, const std::string& path, const UndoTimes& t) {
  const int err = files.SetTimes(path, t.accessed, t.accessedNs, t.modified, t.modifiedNs);
  return err == 0 || err == ENOENT ? kFileOk : NoteFileFailureCode("set the times of", path, err);
}

}  // namespace

Restore::Restore(FileSystem& files, const UndoManifest& manifest, std::function<bool(const std::string& path)> inside,
                 bool force)
    : files_(files), manifest_(manifest), inside_(std::move(inside)), force_(force) {
  byInode_ = UndoAreaIsTheOneMade(files_, manifest_);
  counts_.copied = !byInode_;
  places_ = PlacesOf(files_, manifest_, inside_, byInode_);
  // A rung that was killed before its commit left its step file: what it made and moved is undone with the rest.
  step_ = StepFileOf(files_);
  for (const UndoEntry& e : step_.entries)
    if (e.kind == UndoEntry::kPlace && std::find(places_.begin(), places_.end(), e.path) == places_.end()) {
      UndoManifest one;
      one.entries.push_back(e);
      for (const std::string& place : PlacesOf(files_, one, inside_, byInode_)) places_.push_back(place);
    }
  Collect(manifest_.entries, false);
  Collect(step_.entries, true);
  // A moved file's new name is no file of its own: what changed there the moved entry tells.
  for (const auto& [path, n] : names_)
    if (n.kept && n.kept->kind == UndoEntry::kMoved) movedHere_.insert(n.kept->undoName);
}

void Restore::Collect(const std::vector<UndoEntry>& entries, bool inStep) {
  for (const UndoEntry& e : entries) {
    if (e.kind != UndoEntry::kKept && e.kind != UndoEntry::kMoved && e.kind != UndoEntry::kCreated &&
        e.kind != UndoEntry::kAfter && e.kind != UndoEntry::kStaged)
      continue;
    const auto [it, fresh] = names_.try_emplace(e.path);
    if (fresh) order_.push_back(e.path);
    Name& n = it->second;
    n.inStep = n.inStep || inStep;
    switch (e.kind) {
      case UndoEntry::kKept:
      case UndoEntry::kMoved:
        if (!n.kept && !n.created) n.kept = &e;
        if (!inStep) {
          n.after = e.kind == UndoEntry::kKept ? e.after : FileIdentity{};
          n.afterSum = e.afterSum;
          n.haveAfter = true;
        }
        break;
      case UndoEntry::kCreated:
      case UndoEntry::kStaged:
        if (!n.kept) n.created = true;
        n.after = e.after;
        n.haveAfter = e.kind == UndoEntry::kCreated;
        break;
      default:  // kAfter
        n.after = e.after;
        n.afterSum = e.afterSum;
        n.haveAfter = true;
    }
  }
}

bool Restore::InsideInstallation(const std::string& path, bool directory) const {
  if (!PlainPath(path)) return false;
  if (!inside_) return true;
  // The nearest directory that is there: one the runs removed is made again below it.
  const std::string dir = directory ? path : DirectoryOf(path);
  const auto known = insideDirs_.find(dir);
  if (known != insideDirs_.end()) return known->second;
  return insideDirs_[dir] = inside_(ExistingDirectoryOf(files_, dir) + "/.");
}

bool Restore::InPlace(const std::string& undoName) const {
  const std::string dir = DirectoryOf(undoName);
  return IsSecondName(NameIn(undoName)) &&
         (dir == kUndoDirectory || std::find(places_.begin(), places_.end(), dir) != places_.end());
}

bool Restore::MaySetTimesOf(uint32_t owner) const {
  return owner == files_.ActingUser() || files_.ProcessOverridesPermissions();
}

bool Restore::Unchanged(const std::string& path, const Name& n) const {
  if (n.afterSum == 0) return SameFile(n.after, FoundAt(files_, path), byInode_);
  std::string bytes;
  const bool same = ReadFileBytes(files_, path, bytes) == kFileOk && ConfigSum(bytes) == n.afterSum;
  ClearFileFailure();
  return same;
}

bool Restore::CorrectedConfig(const UndoEntry& kept, std::string& bytes) const {
  std::string now;
  constexpr size_t kPathsEnd = ConfigHeader::kDataPath + 81;
  const bool read =
      ReadFileBytes(files_, kept.undoName, bytes) == kFileOk && ReadFileBytes(files_, kConfigFileName, now) == kFileOk;
  ClearFileFailure();
  if (!read || bytes.size() < kPathsEnd || now.size() < kPathsEnd) return false;
  const size_t from = ConfigHeader::kSystemPath, length = kPathsEnd - ConfigHeader::kSystemPath;
  if (bytes.compare(from, length, now, from, length) == 0) return false;
  bytes.replace(from, length, now, from, length);
  return true;
}

bool Restore::HoldsKept(const std::string& path, const UndoEntry& kept, FileStatus* found) const {
  FileStatus st;
  if (!Exists(files_, path, &st)) return false;
  if (found) *found = st;
  if (byInode_ && path != kConfigFileName && (st.device != kept.device || st.inode != kept.inode)) return false;
  return st.size == kept.size && st.mode == kept.mode && st.owner == kept.owner && st.group == kept.group &&
         st.modified == kept.times.modified && st.modifiedNs == kept.times.modifiedNs;
}

void Restore::TestKept(const std::string& path, const Name& n) {
  const UndoEntry& k = *n.kept;
  if (!InPlace(k.undoName) || !InsideInstallation(k.undoName)) {
    findings_.notExact.push_back(path + ": the manifest names " + k.undoName + ", no name of the undo area");
    return;
  }
  FileStatus kept;
  if (!Exists(files_, k.undoName, &kept)) {
    // A restore cut after its journal put it back already.
    if (!HoldsKept(path, k)) findings_.notExact.push_back(path + ": its kept file " + k.undoName + " is gone");
    return;
  }
  if (!HoldsKept(k.undoName, k)) {
    findings_.notExact.push_back(path + ": " + k.undoName + " is not the file the upgrade kept (it was copied, " +
                                 "changed or replaced since)");
    return;
  }
  if (TimesOf(kept) != k.times && !MaySetTimesOf(kept.owner))
    findings_.notExact.push_back(path + ": its times cannot be given back by this user");
  if (n.haveAfter && !n.inStep && !Unchanged(path, n)) findings_.changed.push_back(path);
}

void Restore::TestMoved(const std::string& path, const Name& n) {
  const UndoEntry& k = *n.kept;
  if (HoldsKept(path, k)) return;  // back already
  FileStatus now;
  if (!InsideInstallation(k.undoName) || !Exists(files_, k.undoName, &now)) {
    findings_.notExact.push_back(path + ": it was moved to " + k.undoName + ", which is gone");
    return;
  }
  if (byInode_ && (now.device != k.device || now.inode != k.inode)) {
    findings_.notExact.push_back(path + ": it was moved to " + k.undoName + ", which holds another file now");
    return;
  }
  if (now.size != k.size || now.modified != k.times.modified || now.modifiedNs != k.times.modifiedNs) {
    // Its bytes changed in place: the file can only be given back as it is now.
    if (force_)
      counts_.forced.push_back({path, k.undoName});
    else
      findings_.changed.push_back(path + " (changed in place as " + k.undoName + ")");
  }
  if (!MaySetTimesOf(now.owner)) findings_.notExact.push_back(path + ": its times cannot be given back by this user");
  if (FoundAt(files_, path).Present()) findings_.changed.push_back(path);
}

void Restore::Test() {
  insideDirs_.clear();
  for (const std::string& path : order_) {
    const Name& n = names_.at(path);
    if (!InsideInstallation(path)) {
      findings_.notExact.push_back(path + ": it lies outside this installation");
      continue;
    }
    // A name this user may not even look at is none whose file the restore could tell, erase or put back.
    FileStatus st;
    if (const int err = files_.StatusOf(path, false, st); err != 0 && err != ENOENT && err != ENOTDIR) {
      findings_.notExact.push_back(path + ": it cannot be looked at (" + std::strerror(err) + ")");
      continue;
    }
    if (n.kept && n.kept->kind == UndoEntry::kMoved)
      TestMoved(path, n);
    else if (n.kept)
      TestKept(path, n);
    else if (n.haveAfter && !n.inStep && movedHere_.count(path) == 0 && !Unchanged(path, n))
      findings_.changed.push_back(path);
  }
  const auto directories = [&](const std::vector<UndoEntry>& entries) {
    for (const UndoEntry& e : entries) {
      if (e.kind != UndoEntry::kCreatedDirectory && e.kind != UndoEntry::kRemovedDirectory &&
          e.kind != UndoEntry::kDirectoryTimes)
        continue;
      if (!InsideInstallation(e.path, true)) {
        findings_.notExact.push_back(e.path + ": it lies outside this installation");
        continue;
      }
      FileStatus st;
      if (e.kind == UndoEntry::kRemovedDirectory && !MaySetTimesOf(e.owner))
        findings_.notExact.push_back(e.path + ": its owner (uid " + std::to_string(e.owner) +
                                     ") cannot be given back by this user");
      else if ((e.kind == UndoEntry::kDirectoryTimes || e.kind == UndoEntry::kRemovedDirectory) &&
               Exists(files_, e.path, &st) && TimesOf(st) != e.times && !MaySetTimesOf(st.owner))
        findings_.notExact.push_back(e.path + ": its times cannot be given back by this user");
    }
  };
  directories(manifest_.entries);
  directories(step_.entries);
  if (!force_) return;
  for (const std::string& path : findings_.changed) counts_.forced.push_back({path, {}});
}

bool Restore::HoldsOnlyWhatGoes(const std::string& dir) const {
  std::vector<ListedEntry> entries;
  if (files_.List(dir, entries) != 0) return false;
  return std::all_of(entries.begin(), entries.end(), [&](const ListedEntry& e) {
    const auto it = goes_.find(dir + "/" + e.name);
    return it != goes_.end() && it->second;
  });
}

uint16_t Restore::Stage(Transaction& t) {
  insideDirs_.clear();
  if (Exists(files_, kUndoManifest)) t.ReplaceBySecondName(kUndoManifest, kUndoManifestRestoring);
  // The directories the runs removed, parents first, as they were.
  std::vector<const UndoEntry*> removed;
  for (const UndoEntry& e : manifest_.entries)
    if (e.kind == UndoEntry::kRemovedDirectory) removed.push_back(&e);
  std::stable_sort(removed.begin(), removed.end(),
                   [](const UndoEntry* a, const UndoEntry* b) { return a->path.size() < b->path.size(); });
  for (const UndoEntry* e : removed) {
    // One a cut restore made already may lack its owner and mode: they are given again.
    FileStatus st;
    const bool there = Exists(files_, e->path, &st);
    if (there && (st.kind != FileStatus::Kind::kDirectory ||
                  (st.owner == e->owner && st.group == e->group && st.mode == e->mode)))
      continue;
    // Made through the transaction, so that a restore stopped before its journal removes it again, and the times of
    // the directory that receives it put back then.
    if (!there) {
      const std::string parent = ExistingDirectoryOf(files_, DirectoryOf(e->path));
      if (FileStatus pst; parentTimes_.count(parent) == 0 && files_.StatusOf(parent, false, pst) == 0)
        parentTimes_[parent] = TimesOf(pst);
      if (!t.CreateDirectory(e->path)) return kFileAccessDenied;  // noted
    }
    int fd = -1;
    if (const int err = files_.Open(e->path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0, fd); err != 0)
      return NoteFileFailureCode("open", e->path, err);
    int err = 0;
    if (FileStatus now; files_.Status(fd, now) == 0 && (now.owner != e->owner || now.group != e->group))
      err = files_.SetOwner(fd, e->owner, e->group);
    if (err == 0) err = files_.SetMode(fd, e->mode);
    files_.Close(fd);
    if (err != 0) return NoteFileFailureCode("give back the owner and permissions of", e->path, err);
    t.MustBeDurable(e->path);
    if (!there) ++counts_.directoriesMade;
  }
  // Every kept file back at its name, the last recorded first.
  const UndoEntry* config = nullptr;
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    const std::string& path = *it;
    const Name& n = names_.at(path);
    if (!n.kept || HoldsKept(path, *n.kept)) continue;
    const UndoEntry& k = *n.kept;
    if (k.kind == UndoEntry::kMoved) {
      // The new name is one the run created, which the restore erases: the file goes back by a name of its own,
      // beside its old one, so that applying the journal once more renames nothing twice.
      FileStatus moved;
      if (!Exists(files_, k.undoName, &moved)) continue;
      const std::string name = StagedNameFor(path);
      if (SecondNameOrCopy(files_, k.undoName, moved, name) == SecondNameMade::kNone) return kFileWriteFailure;
      madeNames_.push_back(name);
      t.ReplaceBySecondName(name, path);
    } else if (!Exists(files_, k.undoName)) {
      continue;
    } else if (path == kConfigFileName) {
      config = &k;
      continue;
    } else {
      t.ReplaceBySecondName(k.undoName, path);
    }
    ++counts_.restored;
  }
  // What the runs created goes: the files, then the directories, deepest first, where nothing else is in them.
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    const Name& n = names_.at(*it);
    FileStatus st;
    if (n.kept || !n.created || !Exists(files_, *it, &st) || st.kind == FileStatus::Kind::kDirectory) continue;
    t.Erase(*it);
    goes_[*it] = true;
    ++counts_.erased;  // a killed rung's staged files too: the upgrade made them
  }
  for (const auto& [path, n] : names_)
    if (n.kept && n.kept->kind == UndoEntry::kMoved) goes_[n.kept->undoName] = true;
  std::vector<std::pair<std::string, bool>> made;  // the directories the runs made, and whether the step did
  for (const UndoEntry& e : manifest_.entries)
    if (e.kind == UndoEntry::kCreatedDirectory) made.emplace_back(e.path, false);
  for (const UndoEntry& e : step_.entries)
    if (e.kind == UndoEntry::kCreatedDirectory) made.emplace_back(e.path, true);
  std::stable_sort(made.begin(), made.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  std::set<std::string> removedAgain;
  for (const UndoEntry* e : removed) removedAgain.insert(e->path);
  for (const auto& [dir, byStep] : made) {
    FileStatus st;
    if (!Exists(files_, dir, &st) || st.kind != FileStatus::Kind::kDirectory || removedAgain.count(dir) > 0 ||
        goes_.count(dir) > 0)
      continue;
    if (byStep) {
      // A rung killed before its commit: every file in what it made is its own.
      std::vector<ListedEntry> entries;
      if (files_.List(dir, entries) == 0)
        for (const ListedEntry& entry : entries)
          if (const std::string file = dir + "/" + entry.name;
              goes_.count(file) == 0 && Exists(files_, file, &st) && st.kind != FileStatus::Kind::kDirectory) {
            t.Erase(file);
            goes_[file] = true;
          }
    }
    if (!HoldsOnlyWhatGoes(dir)) {
      if (!byStep) counts_.leftDirectories.push_back(dir);
      goes_[dir] = false;  // it stays, so the directory above it stays too
      continue;
    }
    t.RemoveDirectory(dir);
    goes_[dir] = true;
    ++counts_.directoriesRemoved;
  }
  // kelvor.dat last; where the sysop corrected its paths since (the installation moved), it keeps them.
  std::string corrected;
  if (config && CorrectedConfig(*config, corrected)) {
    if (const uint16_t code = StageWholeFile(t, kConfigFileName, corrected); code != kFileOk) return code;
    const std::string staged = t.PathFor(kConfigFileName);
    int fd = -1;
    if (const int err = files_.Open(staged, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0, fd); err != 0)
      return NoteFileFailureCode("open", staged, err);
    FileStatus old;
    old.kind = FileStatus::Kind::kRegular;
    old.owner = config->owner;
    old.group = config->group;
    old.mode = config->mode;
    GiveOwner(files_, fd, OwnerReplacing(old));
    files_.Close(fd);
    if (const uint16_t code = SetTimesOf(files_, staged, config->times); code != kFileOk) return code;
    ++counts_.restored;
  } else if (config) {
    t.ReplaceBySecondName(config->undoName, config->path);
    ++counts_.restored;
  }
  // The journal names the revision it leaves and the one it brings back, and kelvor.dat before and after.
  std::string now, before = corrected;
  if (ReadFileBytes(files_, kConfigFileName, now) == kFileOk &&
      (!config || !before.empty() || ReadFileBytes(files_, config->undoName, before) == kFileOk)) {
    if (!config) before = now;
    const auto revision = [](const std::string& bytes) {
      ConfigHeader header;
      std::copy_n(bytes.begin(), std::min(bytes.size(), header.bytes.size()), header.bytes.begin());
      return header.DataVersion();
    };
    t.SetIdentity({revision(now), revision(before), ChecksumOf(now), ChecksumOf(before)});
  }
  ClearFileFailure();
  return kFileOk;
}

bool Restore::Unstage(Transaction& t) {
  // What stopped the restore is what the run reports, whatever this clean-up meets.
  const FileFailure failure = LastFileFailure();
  // Out of the directories the restore made again before those go.
  for (const std::string& name : madeNames_) files_.Erase(name);
  const std::vector<std::string> made = t.CreatedDirectories();
  t.DiscardLeavingStagedFiles();
  bool undone =
      std::none_of(madeNames_.begin(), madeNames_.end(), [&](const std::string& n) { return Exists(files_, n); }) &&
      std::none_of(made.begin(), made.end(), [&](const std::string& d) { return Exists(files_, d); });
  for (const auto& [dir, times] : parentTimes_) undone = SetTimesOf(files_, dir, times) == kFileOk && undone;
  RestoreFileFailure(failure);
  return undone;
}

uint16_t Restore::Finish() {
  // Every file back at its name gets the times it had; a directory its times once nothing more changes in it.
  std::set<std::string> timedFiles, timedDirs;
  // What has its times already and belongs to another user (who alone may set them) is left as it is.
  const auto timed = [this](const FileStatus& st, const UndoTimes& t) {
    return TimesOf(st) == t && !MaySetTimesOf(st.owner);
  };
  for (const auto& [path, n] : names_) {
    if (FileStatus st; !n.kept || !HoldsKept(path, *n.kept, &st) || timed(st, n.kept->times)) continue;
    if (const uint16_t code = SetTimesOf(files_, path, n.kept->times); code != kFileOk) return code;
    timedFiles.insert(path);
  }
  std::set<std::string> holders{"."};
  for (const std::string& place : places_) holders.insert(DirectoryOf(place));
  std::map<std::string, UndoTimes> times;  // of each directory, as first recorded
  for (const std::vector<UndoEntry>* entries : {&manifest_.entries, &std::as_const(step_).entries})
    for (const UndoEntry& e : *entries)
      if (e.kind == UndoEntry::kDirectoryTimes || e.kind == UndoEntry::kRemovedDirectory)
        times.emplace(e.path, e.times);
  for (const auto& [dir, t] : times) {
    if (FileStatus st; holders.count(dir) > 0 || !Exists(files_, dir, &st) || timed(st, t)) continue;
    if (const uint16_t code = SetTimesOf(files_, dir, t); code != kFileOk) return code;
    timedDirs.insert(dir);
  }
  if (const uint16_t code = MakeDurable(files_, timedFiles, timedDirs); code != kFileOk) return code;
  // The places on other file systems, each directory that held one given its times again; kelvor.undo last, with
  // the manifest in it until then.
  for (const std::string& place : places_) {
    if (const uint16_t code = RemoveUndoDirectory(files_, place, counts_.removal); code != kFileOk) return code;
    const std::string holder = DirectoryOf(place);
    if (const auto t = times.find(holder); t != times.end()) {
      if (const uint16_t code = SetTimesOf(files_, holder, t->second); code != kFileOk) return code;
      if (const uint16_t code = SyncPath(files_, holder); code != kFileOk) return code;
    }
  }
  const auto dot = times.find(".");
  return RemoveOwnUndoArea(files_, dot != times.end() ? &dot->second : nullptr, counts_.removal, true);
}

uint16_t DiscardUndoArea(FileSystem& files, UndoState state, const UndoManifest& manifest,
                         const std::function<bool(const std::string& path)>& inside, UndoRemoval& removal) {
  if (state == UndoState::kPresent) {
    // From here on a run refuses to start and --discard-undo completes what it began; the manifest still names the
    // places until they are gone.
    if (const int err = files.Rename(kUndoManifest, kUndoManifestDiscarding); err != 0)
      return NoteFileFailureCode("rename", std::string(kUndoManifest) + " to " + kUndoManifestDiscarding, err);
    if (const uint16_t code = SyncPath(files, kUndoDirectory); code != kFileOk) return code;
  }
  // The places of a rung killed before its commit too: its step file names them before it makes them.
  UndoManifest named = manifest;
  for (const UndoEntry& e : StepFileOf(files).entries)
    if (e.kind == UndoEntry::kPlace) named.entries.push_back(e);
  for (const std::string& place : PlacesOf(files, named, inside, UndoAreaIsTheOneMade(files, manifest)))
    if (const uint16_t code = RemoveUndoDirectory(files, place, removal); code != kFileOk) return code;
  return RemoveOwnUndoArea(files, nullptr, removal);
}

}  // namespace kelvor
