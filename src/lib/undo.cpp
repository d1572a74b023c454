#include "lib/undo.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/config_header.h"
#include "lib/durability.h"
#include "lib/file_copy.h"
#include "lib/file_errors.h"
#include "lib/file_failure.h"
#include "lib/file_owner.h"
#include "lib/file_system.h"
#include "lib/journal.h"
#include "lib/paths.h"
#include "lib/plan.h"
#include "lib/record_io.h"
#include "lib/transaction.h"
#include "lib/undo_area.h"

namespace kelvor {
namespace {

UndoEntry EntryOf(UndoEntry::Kind kind, const std::string& path) {
  UndoEntry e;
  e.kind = kind;
  e.path = path;
  return e;
}

// The old file's own attributes, as a restore gives them back.
void TakeOldFile(UndoEntry& e, const FileStatus& st) {
  e.size = st.size;
  e.mode = st.mode;
  e.owner = st.owner;
  e.group = st.group;
  e.times = TimesOf(st);
}

bool InUndoArea(const std::string& path) {
  static const std::string kInPlace = std::string("/") + kUndoPlaceName;
  return PathWithin(path, kUndoDirectory) || path.find(kInPlace) != std::string::npos ||
         path.rfind(kUndoPlaceName, 0) == 0 || path.rfind("kelvor.undo.times-", 0) == 0;
}

// A copy of the old file at `path` (status `st`) under `name`, with its owner and group where the process may give
// them, its mode and its times. Only reading the old file is needed: the run replaces it by a rename.
bool CopyForUndo(FileSystem& files, const std::string& path, const FileStatus& st, const std::string& name) {
  int in = -1, out = -1;
  if (const int err = files.Open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0, in); err != 0) {
    NoteFileFailure("keep in the undo area", path, err);
    return false;
  }
  bool ok = true;
  if (const int err = files.Open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600, out); err != 0) {
    NoteFileFailure("create", name, err);
    ok = false;
  }
  if (ok) ok = CopyBytes(files, in, path, out, name) == kFileOk;
  if (out >= 0) {
    // The copy stands for the old file: it gets its owner and group as a file that replaces it would.
    GiveOwner(files, out, OwnerReplacing(st));
    files.Close(out);
  }
  files.Close(in);
  if (ok) files.SetTimes(name, st.accessed, st.accessedNs, st.modified, st.modifiedNs);
  return ok;
}

bool CopyLinkForUndo(FileSystem& files, const std::string& path, const FileStatus& st, const std::string& name) {
  std::string target;
  if (const int err = files.ReadLink(path, target); err != 0) {
    NoteFileFailure("keep in the undo area", path, err);
    return false;
  }
  if (const int err = files.MakeSymbolicLink(target, name); err != 0) {
    NoteFileFailure("create", name, err);
    return false;
  }
  files.SetTimes(name, st.accessed, st.accessedNs, st.modified, st.modifiedNs);
  return true;
}

// What stands at `path` now, as a commit's record of it (nothing: not there).
FileIdentity FoundAt(FileSystem& files, const std::string& path) {
  FileStatus st;
  return files.StatusOf(path, false, st) == 0 ? IdentityOf(st) : FileIdentity{};
}

std::string NumberName(const std::string& place, uint32_t number) {
  char text[16];
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(number));
  return place + "/" + text;
}

}  // namespace

SecondNameMade SecondNameOrCopy(FileSystem& files, const std::string& path, const FileStatus& st,
                                const std::string& name) {
  // A name taken already is one an interrupted run made and never recorded: it goes, and the link is tried again.
  if (files.Link(path, name) == 0 || (ClearStagedName(files, name), files.Link(path, name) == 0))
    return SecondNameMade::kLink;
  // No second name on this file system (or not for this file: the system gives a user no second name of a link or
  // file of another user's): the file is copied, times and all, a symbolic link as a link that holds the same.
  if (st.kind == FileStatus::Kind::kLink ? CopyLinkForUndo(files, path, st, name) : CopyForUndo(files, path, st, name))
    return SecondNameMade::kCopy;
  files.Erase(name);
  return SecondNameMade::kNone;
}

UndoSize SizeOf(const UndoManifest& manifest) {
  UndoSize size;
  for (const UndoEntry& e : manifest.entries)
    if (e.kind == UndoEntry::kKept) {
      size.bytes += static_cast<uint64_t>(std::max<int64_t>(e.size, 0));
      size.files += 1;
    } else if (e.kind == UndoEntry::kMoved) {
      size.files += 1;  // its bytes are the installation's new file's
    }
  return size;
}

namespace {

// What the entry adds to SizeOf(files, ...).
void AddSizeOf(FileSystem& files, const UndoEntry& e, UndoSize& size) {
  if (e.kind == UndoEntry::kMoved) size.files += 1;
  if (e.kind != UndoEntry::kKept) return;
  size.files += 1;
  if (e.heldAlone) {
    size.bytes += static_cast<uint64_t>(std::max<int64_t>(e.size, 0));
    return;
  }
  if (FileStatus st; files.StatusOf(e.undoName, false, st) == 0 && st.links <= 1)
    size.bytes += static_cast<uint64_t>(std::max<int64_t>(st.size, 0));
}

}  // namespace

UndoSize SizeOf(FileSystem& files, const UndoManifest& manifest) {
  UndoSize size;
  for (const UndoEntry& e : manifest.entries) AddSizeOf(files, e, size);
  return size;
}

void Undo::Bind(std::string systemPath, std::function<bool(const std::string& path)> inside) {
  systemPath_ = std::move(systemPath);
  inside_ = std::move(inside);
}

std::string Undo::Named(const std::string& path) const {
  if (systemPath_.size() < 2) return path;
  // The root itself, named as the configuration names it but without its slash.
  if (path.size() + 1 == systemPath_.size() && systemPath_.compare(0, path.size(), path) == 0) return ".";
  if (path.compare(0, systemPath_.size(), systemPath_) != 0) return path;
  size_t from = systemPath_.size();
  while (from < path.size() && path[from] == '/') ++from;
  return from == path.size() ? std::string(".") : path.substr(from);
}

void Undo::IndexEntry(const UndoEntry& e) {
  switch (e.kind) {
    case UndoEntry::kDirectoryTimes:
      timed_.insert(e.path);
      break;
    case UndoEntry::kPlace:
    case UndoEntry::kAfter:
      break;
    case UndoEntry::kStaged:
      runsNames_.insert(e.path);
      break;
    default:
      recorded_.insert(e.path);
      if (e.kind == UndoEntry::kCreatedDirectory) createdDirs_.insert(e.path);
  }
}

void Undo::IndexCommitted(const UndoEntry& e) {
  // The paths the entries record and the moved files' new names are the committed manifest's own index.
  if (e.kind != UndoEntry::kDirectoryTimes && e.kind != UndoEntry::kPlace) holdsAnything_ = true;
  switch (e.kind) {
    case UndoEntry::kDirectoryTimes:
      timed_.insert(e.path);
      break;
    case UndoEntry::kPlace:
      placePaths_.push_back(e.path);
      break;
    case UndoEntry::kStaged:
      runsNames_.insert(e.path);
      break;
    case UndoEntry::kCreatedDirectory:
      createdDirs_.insert(e.path);
      break;
    default:
      break;
  }
}

bool Undo::Records(const std::string& path) const {
  const std::string named = Named(path);
  return recorded_.count(named) > 0 || committed_.Records(named);
}

UndoState Undo::Load(const std::string& revision) {
  const char* name = nullptr;
  UndoState state = FindUndoManifest(files_, name);
  recorded_.clear();
  createdDirs_.clear();
  timed_.clear();
  places_.clear();
  rewritten_.clear();
  rewrittenAt_.clear();
  runsNames_.clear();
  adopted_.clear();
  placePaths_.clear();
  holdsAnything_ = false;
  wholeRead_ = false;
  whole_ = {};
  step_ = {};
  noted_.clear();
  foreseen_ = madeArea_ = false;
  manifest_ = {};
  committed_.Clear();
  // The committed entries are read one by one: what the run needs of them goes into its sets and indexes.
  UndoManifest places;
  if (state == UndoState::kPresent) {
    bool damaged = false;
    if (!committed_.Load(manifest_, damaged, [&](const UndoEntry& e, uint64_t) {
          IndexCommitted(e);
          if (e.kind == UndoEntry::kPlace) places.entries.push_back(e);
        })) {
      if (damaged) NoteDamagedManifest(kUndoManifest);
      state = UndoState::kUnreadable;
    }
  }
  if (state != UndoState::kPresent) {
    manifest_ = {};
    manifest_.revision = revision;
    createdDirs_.clear();
    timed_.clear();
    runsNames_.clear();
    placePaths_.clear();
    places.entries.clear();
    holdsAnything_ = false;
  }
  manifest_.entries.clear();
  // Only the places the runs made, inside this installation, take second names (the manifest is a file of the
  // board's).
  for (const std::string& place : PlacesOf(files_, places, inside_, UndoAreaIsTheOneMade(files_, manifest_)))
    if (FileStatus st; files_.StatusOf(place, false, st) == 0) places_[st.device] = place;
  committedNumber_ = manifest_.nextNumber;
  // A rung killed before its commit left its step file: what it made is the runs' own, what it moved into the area
  // is the board's, and the times it recorded are those from before it changed them.
  if (state == UndoState::kPresent) {
    std::string bytes;
    UndoManifest step;
    if (FileStatus st; files_.StatusOf(kUndoStep, false, st) == 0 && st.kind == FileStatus::Kind::kRegular &&
                       ReadFileBytes(files_, kUndoStep, bytes) == kFileOk && DecodeUndoManifest(bytes, step)) {
      for (const UndoEntry& e : step.entries) {
        if (e.kind == UndoEntry::kDirectoryTimes) {
          if (timed_.count(e.path) == 0) noted_[e.path] = e.times;
          continue;
        }
        if (e.kind == UndoEntry::kKept && !InUndoArea(e.undoName)) continue;
        IndexEntry(e);
        adopted_.push_back(e);
        if (e.kind == UndoEntry::kPlace && !e.path.empty())
          if (FileStatus pst; files_.StatusOf(e.path, false, pst) == 0 && pst.kind == FileStatus::Kind::kDirectory) {
            places_.emplace(pst.device, e.path);
            // Named before it was made: the manifest records the directory the killed rung made.
            if (e.inode == 0) {
              adopted_.back().device = pst.device;
              adopted_.back().inode = pst.inode;
            }
          }
      }
      manifest_.nextNumber = std::max(manifest_.nextNumber, step.nextNumber);
      committedNumber_ = manifest_.nextNumber;
    }
    ClearFileFailure();
  }
  return state;
}

void Undo::NoteDirectory(const std::string& given) {
  const std::string dir = given.empty() ? "." : Named(WithoutTrailingSlashes(given));
  if (timed_.count(dir) > 0 || noted_.count(dir) > 0 || InUndoArea(dir)) return;
  if (FileStatus st; files_.StatusOf(dir, false, st) == 0 && st.kind == FileStatus::Kind::kDirectory)
    noted_[dir] = TimesOf(st);
}

bool Undo::AreaReady() {
  if (FileStatus st; files_.StatusOf(kUndoDirectory, false, st) == 0) return st.kind == FileStatus::Kind::kDirectory;
  // The first rung: the area begins with the installation directory's times, which making it changes.
  auto dot = noted_.find(".");
  if (dot == noted_.end()) {
    NoteDirectory(".");
    dot = noted_.find(".");
  }
  if (dot == noted_.end()) {
    NoteFileFailure("look at", ".", ENOENT);
    return false;
  }
  // The committed entries live in the area: one that is gone took them along.
  if (committed_.Count() > 0) {
    NoteFileFailure("keep in the undo area", kUndoDirectory, ENOENT, "the undo area of this run's commits is gone");
    return false;
  }
  UndoEntry times = EntryOf(UndoEntry::kDirectoryTimes, ".");
  times.times = dot->second;
  UndoManifest first = manifest_;
  first.entries.assign(1, times);
  std::string firstBytes;
  const uint16_t code = MakeUndoArea(files_, dot->second, [&](const FileStatus& area) {
    FileStatus here;
    if (files_.StatusOf(".", true, here) == 0) {
      first.rootDevice = here.device;
      first.rootInode = here.inode;
      first.rootBorn = here.born;
      first.rootBornNs = here.bornNs;
    }
    first.areaDevice = area.device;
    first.areaInode = area.inode;
    first.areaBorn = area.born;
    first.areaBornNs = area.bornNs;
    firstBytes = EncodeUndoManifest(first);
    return firstBytes;
  });
  if (code != kFileOk) return false;
  // The installation directory's times are committed with the area; the rung's own entries come after them.
  std::erase_if(manifest_.entries,
                [](const UndoEntry& e) { return e.kind == UndoEntry::kDirectoryTimes && e.path == "."; });
  manifest_.rootDevice = first.rootDevice;
  manifest_.rootInode = first.rootInode;
  manifest_.areaDevice = first.areaDevice;
  manifest_.areaInode = first.areaInode;
  manifest_.rootBorn = first.rootBorn;
  manifest_.rootBornNs = first.rootBornNs;
  manifest_.areaBorn = first.areaBorn;
  manifest_.areaBornNs = first.areaBornNs;
  manifest_.version = first.version;
  committed_.Begin(firstBytes, first.version);
  wholeRead_ = false;
  timed_.insert(".");
  madeArea_ = true;
  return true;
}

std::string Undo::PlaceFor(Transaction* t, const std::string& path, uint64_t device,
                           const std::set<std::string>& removed) {
  if (!haveOwnDevice_) {
    FileStatus st;
    if (files_.StatusOf(".", true, st) == 0) ownDevice_ = st.device;
    haveOwnDevice_ = true;
  }
  if (device == ownDevice_) {
    if (t && areaReadyInKeep_) return kUndoDirectory;
    const bool ready = AreaReady();
    areaReadyInKeep_ = t && ready;
    return ready ? kUndoDirectory : std::string();
  }
  if (const auto known = places_.find(device); known != places_.end()) return known->second;
  // Second names must be on the file's own file system: a directory of the run's there, in the file's directory or
  // the nearest one above it that the rung keeps.
  std::string dir = DirectoryOf(path);
  while (removed.count(WithoutTrailingSlashes(dir)) > 0 && DirectoryOf(dir) != dir) dir = DirectoryOf(dir);
  const std::string place = (dir == "." ? std::string() : dir + "/") + kUndoPlaceName;
  if (inside_ && !inside_(place)) {
    NoteFileFailure("keep in the undo area", path, EXDEV,
                    "its file system has no place of the undo's inside this "
                    "installation");
    return {};
  }
  FileStatus st;
  if (const int err = files_.StatusOf(place, false, st); err == 0) {
    // One a killed run made and never recorded: the runs' own, as long as it is a directory.
    if (st.kind != FileStatus::Kind::kDirectory) {
      NoteFileFailure("create directory", place, EEXIST, "it is there and is no directory");
      return {};
    }
  } else if (t ? NamePlaceInStep(place) != kFileOk || !t->CreateDirectory(place) ||
                     files_.StatusOf(place, false, st) != 0
               : MakeUndoPlace(files_, place, st) != kFileOk) {
    return {};
  } else if (!t) {
    placesMade_.push_back(place);
  }
  places_[device] = place;
  UndoEntry e = EntryOf(UndoEntry::kPlace, place);
  e.device = st.device;
  e.inode = st.inode;
  Record(std::move(e));
  return place;
}

uint16_t Undo::KeepFile(Transaction& t, const std::string& path, const FileStatus& st,
                        const std::set<std::string>& removed, const FileIdentity& after, uint64_t afterSum) {
  UndoEntry kept = EntryOf(UndoEntry::kKept, path);
  if (const uint16_t code = MakeSecondName(t, path, st, removed, kept); code != kFileOk) return code;
  kept.after = after;
  kept.afterSum = afterSum;
  Record(std::move(kept));
  return kFileOk;
}

uint16_t Undo::MakeSecondName(Transaction& t, const std::string& path, const FileStatus& st,
                              const std::set<std::string>& removed, UndoEntry& kept) {
  const std::string place = PlaceFor(&t, path, st.device, removed);
  if (place.empty()) return kFileAccessDenied;  // noted
  std::string name = NumberName(place, manifest_.nextNumber++);
  const SecondNameMade made = SecondNameOrCopy(files_, path, st, name);
  if (made == SecondNameMade::kNone) return kFileWriteFailure;  // noted
  t.Placed(name);
  const bool copied = made == SecondNameMade::kCopy;
  if (copied) t.MustBeDurable(name);
  FileStatus held = st;
  if (copied && files_.StatusOf(name, false, held) != 0) held = st;
  kept.kind = UndoEntry::kKept;
  kept.undoName = std::move(name);
  TakeOldFile(kept, st);
  kept.device = held.device;
  kept.inode = held.inode;
  kept.heldAlone = copied || st.links == 1;
  return kFileOk;
}

bool Undo::KeepMoved(const std::string& path, const Transaction::SecondName& name, const FileStatus& st) {
  const std::string target = Named(name.target);
  if (InUndoArea(target)) return false;
  UndoEntry moved = EntryOf(UndoEntry::kMoved, path);
  moved.undoName = target;
  TakeOldFile(moved, st);
  moved.size = name.size;
  moved.device = st.device;
  moved.inode = st.inode;
  Record(std::move(moved));
  return true;
}

uint16_t Undo::KeepWhatMovedTo(Transaction& t, const std::string& path, const std::set<std::string>& removed,
                               const FileIdentity& after) {
  // Only a move an earlier rung committed: this rung's own moves take effect at its commit.
  UndoEntry was;
  uint64_t offset = 0;
  if (!committed_.MovedTo(path, was, offset) || rewrittenAt_.count(offset) > 0) return kFileOk;
  FileStatus st;
  // Gone already (not by a run): nothing of it is left to keep, and the restore finds the name empty.
  if (const int err = files_.StatusOf(path, false, st); err != 0)
    return err == ENOENT || err == ENOTDIR ? kFileOk : NoteFileFailureCode("keep in the undo area", path, err);
  UndoEntry kept = was;
  if (const uint16_t code = MakeSecondName(t, path, st, removed, kept); code != kFileOk) return code;
  // Kept as it was when the earlier rung moved it.
  kept.size = was.size;
  kept.mode = was.mode;
  kept.owner = was.owner;
  kept.group = was.group;
  kept.times = was.times;
  // The new name is the runs' own, and the restore erases what this rung leaves there.
  kept.after = {};
  std::string old;
  AppendUndoEntry(old, was);
  rewritten_.push_back({offset, old.size(), std::move(kept)});
  rewrittenAt_.insert(offset);
  wholeRead_ = false;
  RecordAfter(path, after);
  return kFileOk;
}

bool Undo::KeepLeftover(const std::string& name, const FileStatus& st) {
  const std::string place = PlaceFor(nullptr, name, st.device, {});
  if (place.empty()) return false;
  UndoEntry kept = EntryOf(UndoEntry::kKept, name);
  kept.undoName = NumberName(place, manifest_.nextNumber++);
  TakeOldFile(kept, st);
  kept.device = st.device;
  kept.inode = st.inode;
  kept.heldAlone = st.links == 1;
  movedIn_.emplace_back(name, kept.undoName);
  Record(std::move(kept));
  return true;
}

void Undo::Record(UndoEntry entry) {
  if (entry.kind == UndoEntry::kCreatedDirectory) createdDirs_.insert(entry.path);
  if (entry.kind != UndoEntry::kPlace && entry.kind != UndoEntry::kDirectoryTimes && entry.kind != UndoEntry::kAfter)
    recorded_.insert(entry.path);
  manifest_.entries.push_back(std::move(entry));
}

void Undo::RecordAfter(const std::string& path, const FileIdentity& after, uint64_t afterSum) {
  UndoEntry e = EntryOf(UndoEntry::kAfter, path);
  e.after = after;
  e.afterSum = afterSum;
  manifest_.entries.push_back(std::move(e));
}

namespace {

// A file written in place of the one in the area, durably: staged beside it and renamed over it.
uint16_t WriteInArea(FileSystem& files, const std::string& path, const std::string& bytes) {
  const std::string staged = StagedNameFor(path);
  if (const uint16_t code = WriteDurably(files, staged, bytes); code != kFileOk) return code;
  if (const int err = files.Rename(staged, path); err != 0) return NoteFileFailureCode("rename", staged, err);
  return SyncPath(files, kUndoDirectory);
}

}  // namespace

void Undo::DropPending() {
  rewritten_.clear();
  rewrittenAt_.clear();
  committed_.DropStaged();
  wholeRead_ = false;
  for (const UndoEntry& e : manifest_.entries) {
    if (e.kind == UndoEntry::kPlace) {
      std::erase_if(places_, [&e](const auto& place) { return place.second == e.path; });
    } else if (e.kind == UndoEntry::kCreatedDirectory) {
      createdDirs_.erase(e.path);
    }
  }
  manifest_.entries.clear();
  recorded_.clear();
  manifest_.nextNumber = committedNumber_;
  // What a killed rung recorded stays the runs' own.
  for (const UndoEntry& e : adopted_) IndexEntry(e);
}

void Undo::BeginNext() {
  DropPending();
  // The directories' times come first: a restore sets them once everything is back in place.
  for (const auto& [dir, times] : noted_) {
    if (timed_.count(dir) > 0) continue;
    UndoEntry e = EntryOf(UndoEntry::kDirectoryTimes, dir);
    e.times = times;
    Record(std::move(e));
  }
}

bool Undo::InCreatedDirectory(const std::string& path) const {
  // Every directory above path but "/", as DirectoryOf() would give them, looked up without making strings.
  const std::string_view whole(path);
  for (size_t slash = whole.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = whole.rfind('/', slash - 1))
    if (createdDirs_.find(whole.substr(0, slash)) != createdDirs_.end()) return true;
  return false;
}

std::string StagedNameOf(const PlanItem& item, const std::function<bool(const std::string& dir)>& missing) {
  if (item.kind != PlanItem::Kind::kWrites && item.kind != PlanItem::Kind::kLinks) return {};
  // A file that goes into a directory the rung makes is the rung's, whatever its name: the directory is recorded.
  if (missing(DirectoryOf(item.path))) return {};
  return item.staged.empty() ? StagedNameFor(item.path) : item.staged;
}

uint16_t Undo::Foresee(const PlanItems& items) {
  BeginNext();
  staged_.clear();
  movedIn_.clear();
  placesMade_.clear();
  madeArea_ = false;
  foreseenTimes_ = noted_;
  // What a killed rung recorded is recorded again, with this rung.
  for (const UndoEntry& e : adopted_) {
    if (e.kind == UndoEntry::kStaged)
      staged_.push_back(e.path);
    else
      manifest_.entries.push_back(e);
  }
  for (const PlanItem& item : items) {
    if (item.kind != PlanItem::Kind::kMakesDirectory) continue;
    // The missing directories of the path, parents first.
    std::vector<std::string> missing;
    for (std::string dir = Named(WithoutTrailingSlashes(item.path));
         !dir.empty() && !InUndoArea(dir) && !Records(dir) && !DirExists(files_, dir); dir = DirectoryOf(dir)) {
      missing.push_back(dir);
      if (DirectoryOf(dir) == dir) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) Record(EntryOf(UndoEntry::kCreatedDirectory, *it));
  }
  // Most of a rung's files share a few directories, and nothing below makes or removes one: each is looked up once.
  std::unordered_map<std::string, bool> there;
  const auto missing = [this, &there](const std::string& dir) {
    const std::string named = Named(WithoutTrailingSlashes(dir));
    if (createdDirs_.count(named) > 0) return true;
    const auto [known, added] = there.try_emplace(dir, false);
    if (added) known->second = DirExists(files_, dir);
    return !known->second;
  };
  std::unordered_set<std::string> seen(staged_.begin(), staged_.end());
  for (const PlanItem& item : items) {
    const std::string name = Named(StagedNameOf(item, missing));
    if (name.empty() || InUndoArea(name) || !seen.insert(name).second) continue;
    FileStatus st;
    const int err = files_.StatusOf(name, false, st);
    if (err != 0 || runsNames_.count(name) > 0 || Records(name)) {
      staged_.push_back(name);
      continue;
    }
    // A file of the board's at the name (an older updater's leftover) is erased by the staging: it is kept now.
    if (st.kind != FileStatus::Kind::kDirectory && !KeepLeftover(name, st)) return Unforeseen();
  }
  foreseen_ = true;
  if (!AreaReady()) return Unforeseen();
  step_ = {};
  step_.revision = manifest_.revision;
  step_.nextNumber = manifest_.nextNumber;
  step_.entries = manifest_.entries;
  for (const std::string& name : staged_) step_.entries.push_back(EntryOf(UndoEntry::kStaged, name));
  if (const uint16_t code = WriteInArea(files_, kUndoStep, EncodeUndoManifest(step_)); code != kFileOk)
    return Unforeseen();
  // Only now that the step file names them: the board's files at staged names go into the area.
  std::set<std::string> dirs;
  for (const auto& [from, to] : movedIn_) {
    if (const int err = files_.Rename(from, to); err != 0) {
      NoteFileFailure("keep in the undo area", from, err);
      return kFileWriteFailure;  // Withdraw() puts back what was moved
    }
    dirs.insert(DirectoryOf(from));
    dirs.insert(DirectoryOf(to));
  }
  for (const std::string& dir : dirs)
    if (const uint16_t code = SyncPath(files_, dir); code != kFileOk) return code;
  return kFileOk;
}

uint16_t Undo::Unforeseen() {
  // The failure is what the run reports; nothing of the step is in place yet.
  const FileFailure failure = LastFileFailure();
  foreseen_ = true;
  movedIn_.clear();
  RestoreFileFailure(failure);
  return failure.operation.empty() ? kFileWriteFailure : kFileAccessDenied;
}

uint16_t Undo::NamePlaceInStep(const std::string& place) {
  if (!AreaReady()) return kFileAccessDenied;  // noted
  // A commit that foresaw nothing (the PASSWORD mode's) keeps what a killed rung's step file recorded.
  if (!foreseen_ && step_.entries.empty()) step_.entries = adopted_;
  step_.revision = manifest_.revision;
  step_.nextNumber = std::max(step_.nextNumber, manifest_.nextNumber);
  step_.entries.push_back(EntryOf(UndoEntry::kPlace, place));
  return WriteInArea(files_, kUndoStep, EncodeUndoManifest(step_));
}

void Undo::Withdraw(Transaction& t) {
  if (!foreseen_) {
    DropPending();
    t.Discard();
    return;
  }
  foreseen_ = false;
  const std::string revision = manifest_.revision;
  // What stopped the rung is what the run reports, whatever this clean-up meets.
  const FileFailure failure = LastFileFailure();
  t.Discard();
  // The board's files go back to their names, and the step file records only what a killed rung left (if any).
  for (auto it = movedIn_.rbegin(); it != movedIn_.rend(); ++it) files_.Rename(it->second, it->first);
  UndoRemoval removal;
  for (const std::string& place : placesMade_) RemoveUndoDirectory(files_, place, removal);
  if (adopted_.empty()) {
    if (files_.Erase(kUndoStep) == 0) SyncPath(files_, kUndoDirectory);
  } else {
    UndoManifest step;
    step.revision = revision;
    step.nextNumber = committedNumber_;
    step.entries = adopted_;
    WriteInArea(files_, kUndoStep, EncodeUndoManifest(step));
  }
  if (madeArea_) {
    const auto dot = foreseenTimes_.find(".");
    RemoveOwnUndoArea(files_, dot != foreseenTimes_.end() ? &dot->second : nullptr, removal);
  }
  for (const auto& [dir, times] : foreseenTimes_)
    files_.SetTimes(dir, times.accessed, times.accessedNs, times.modified, times.modifiedNs);
  Load(revision);
  RestoreFileFailure(failure);
}

uint16_t Undo::Keep(Transaction& t) {
  // The area is looked at again by each commit; what one found holds only while it keeps the rung's files.
  struct AreaLookedAtOnce {
    bool& ready;
    ~AreaLookedAtOnce() { ready = false; }
  } once{areaReadyInKeep_};
  areaReadyInKeep_ = false;
  if (!foreseen_) BeginNext();
  // Every operation, placed file and directory made adds an entry at most (and a place the first time a file system
  // needs one): room for them all at once, where entries growing by doubling would take twice theirs for a moment.
  manifest_.entries.reserve(manifest_.entries.size() + t.Ops().size() + t.PlacedFiles().size() +
                            t.CreatedDirectories().size() + 16);
  std::set<std::string> removed;
  for (const StagedOp& op : t.Ops())
    if (op.kind == StagedOp::kRemoveDir) removed.insert(Named(WithoutTrailingSlashes(op.path)));
  for (const std::string& made : t.CreatedDirectories())
    if (const std::string dir = Named(made); !InUndoArea(dir) && !Records(dir))
      Record(EntryOf(UndoEntry::kCreatedDirectory, dir));
  for (const std::string& placed : t.PlacedFiles()) {
    const std::string file = Named(placed);
    if (InUndoArea(file)) continue;
    if (Records(file)) {
      RecordAfter(file, FoundAt(files_, placed));
    } else {
      UndoEntry e = EntryOf(UndoEntry::kCreated, file);
      e.after = FoundAt(files_, placed);
      Record(std::move(e));
    }
  }
  // Keeping a file adds to the rung's placed files and directories, never to its operations.
  const size_t count = t.Ops().size();
  for (size_t i = 0; i < count; ++i) {
    const StagedOp& op = t.Ops()[i];
    if (op.kind != StagedOp::kReplace && op.kind != StagedOp::kErase && op.kind != StagedOp::kRemoveDir) continue;
    const StagedOp::Kind kind = op.kind;
    const std::string& named = kind == StagedOp::kReplace ? op.target : op.path;
    const std::string path = Named(kind == StagedOp::kRemoveDir ? WithoutTrailingSlashes(named) : named);
    if (InUndoArea(path) || t.IsLeftStaged(op.path)) continue;
    // What the commit leaves at the name: the staged file, renamed over it, or nothing; of kelvor.dat its bytes too.
    const FileIdentity after = kind == StagedOp::kReplace ? FoundAt(files_, op.path) : FileIdentity{};
    std::string config;
    const uint64_t afterSum =
        kind == StagedOp::kReplace && path == kConfigFileName && ReadFileBytes(files_, op.path, config) == kFileOk
            ? ConfigSum(config)
            : 0;
    // A file an earlier rung moved here under the name it gives another file still holds that file's old bytes.
    const size_t entries = manifest_.entries.size();
    if (const uint16_t code = KeepWhatMovedTo(t, path, removed, after); code != kFileOk) return code;
    if (manifest_.entries.size() != entries) continue;
    if (Records(path)) {
      if (kind != StagedOp::kRemoveDir) RecordAfter(path, after, afterSum);
      continue;
    }
    // What an interrupted run left in a directory it made is no file of the board's.
    if (InCreatedDirectory(path)) {
      if (kind == StagedOp::kReplace) {
        UndoEntry e = EntryOf(UndoEntry::kCreated, path);
        e.after = after;
        Record(std::move(e));
      }
      continue;
    }
    // What the rung found at a target it wrote a file for is what stands there still.
    FileStatus st;
    int err = 0;
    if (kind != StagedOp::kReplace || !t.NotedTarget(op.target, err, st)) err = files_.StatusOf(path, false, st);
    // A file the rung erases after giving it a new name needs no name of the undo's: the new one holds it.
    if (kind == StagedOp::kErase && err == 0)
      if (const Transaction::SecondName* name = t.SecondNameOf(op.path); name && KeepMoved(path, *name, st)) continue;
    if (err == ENOENT || err == ENOTDIR) {
      if (kind == StagedOp::kReplace) {
        UndoEntry e = EntryOf(UndoEntry::kCreated, path);
        e.after = after;
        Record(std::move(e));
      }
      continue;
    }
    if (err != 0) return NoteFileFailureCode("keep in the undo area", path, err);
    if (kind == StagedOp::kRemoveDir) {
      UndoEntry e = EntryOf(UndoEntry::kRemovedDirectory, path);
      e.mode = st.mode;
      e.owner = st.owner;
      e.group = st.group;
      const auto noted = noted_.find(path);
      e.times = noted != noted_.end() ? noted->second : TimesOf(st);
      Record(std::move(e));
      continue;
    }
    if (const uint16_t code = KeepFile(t, path, st, removed, after, afterSum); code != kFileOk) return code;
  }
  // The step file's record ends with the commit.
  if (FileStatus st; files_.StatusOf(kUndoStep, false, st) == 0) t.Erase(kUndoStep);
  // What the rung asked of the committed entries was answered without one that could not be read back.
  if (committed_.Unreadable()) {
    NoteFileFailure("read", kUndoManifest, 0, "an entry this run committed could not be read back");
    return kFileWriteFailure;
  }
  // A rung that adds nothing leaves the manifest as the last commit wrote it.
  if (manifest_.entries.empty() && rewritten_.empty()) return kFileOk;
  // The manifest joins the rung's commit; kelvor.undo's entries are made durable with the rung's.
  if (!AreaReady()) return kFileAccessDenied;
  wholeRead_ = false;
  return committed_.Stage(t, ManifestHead(manifest_), rewritten_, manifest_.entries, manifest_.nextNumber);
}

void NoteDirectoriesOf(Undo& undo, const PlanItems& items) {
  undo.NoteDirectory(".");
  // Each directory is looked up once per rung: one the rung makes is not there yet, and would be looked for again
  // for every file it receives.
  std::unordered_set<std::string> seen;
  const auto note = [&](const std::string& dir) {
    if (seen.insert(dir).second) undo.NoteDirectory(dir);
  };
  for (const PlanItem& item : items) {
    switch (item.kind) {
      case PlanItem::Kind::kWrites:
      case PlanItem::Kind::kLinks:
      case PlanItem::Kind::kErases:
        note(DirectoryOf(item.path));
        if (!item.staged.empty()) note(DirectoryOf(item.staged));
        break;
      case PlanItem::Kind::kRemovesDirectory:
        // The directory keeps its times, and the one above it loses an entry.
        note(WithoutTrailingSlashes(item.path));
        note(DirectoryOf(WithoutTrailingSlashes(item.path)));
        break;
      case PlanItem::Kind::kMakesDirectory:
        // The nearest directory that is there gets the new entry.
        note(ExistingDirectoryOf(undo.Files(), WithoutTrailingSlashes(item.path)));
        break;
      default:
        break;
    }
  }
}

void Undo::Committed() {
  foreseen_ = madeArea_ = false;
  committed_.Committed(manifest_.entries);
  for (const UndoEntry& e : manifest_.entries) IndexCommitted(e);
  manifest_.entries.clear();
  recorded_.clear();
  rewritten_.clear();
  rewrittenAt_.clear();
  wholeRead_ = false;
  committedNumber_ = manifest_.nextNumber;
  for (const auto& [dir, times] : noted_) timed_.insert(dir);
  noted_.clear();
  staged_.clear();
  movedIn_.clear();
  placesMade_.clear();
  adopted_.clear();
  runsNames_.clear();
  step_ = {};
}

void Undo::ForEachCommitted(const std::function<void(const UndoEntry& e)>& each) const {
  committed_.ForEach([&](const UndoEntry& e, uint64_t offset) {
    // An entry the rung in progress changes is given as it changes it.
    const auto rewrite = std::find_if(rewritten_.begin(), rewritten_.end(),
                                      [offset](const CommittedManifest::Rewrite& r) { return r.offset == offset; });
    if (rewrite != rewritten_.end()) return each(rewrite->entry);
    UndoEntry entry = e;
    entry.heldAlone = e.kind == UndoEntry::kKept && committed_.HeldAlone(offset);
    each(entry);
  });
}

const UndoManifest& Undo::Manifest() const {
  if (wholeRead_) return whole_;
  whole_ = manifest_;
  whole_.entries.clear();
  ForEachCommitted([this](const UndoEntry& e) { whole_.entries.push_back(e); });
  whole_.entries.insert(whole_.entries.end(), manifest_.entries.begin(), manifest_.entries.end());
  wholeRead_ = true;
  return whole_;
}

bool Undo::HoldsAnything() const {
  return holdsAnything_ || std::any_of(manifest_.entries.begin(), manifest_.entries.end(), [](const UndoEntry& e) {
           return e.kind != UndoEntry::kDirectoryTimes && e.kind != UndoEntry::kPlace;
         });
}

UndoSize Undo::HeldSize() const {
  UndoSize size;
  ForEachCommitted([&](const UndoEntry& e) { AddSizeOf(files_, e, size); });
  for (const UndoEntry& e : manifest_.entries) AddSizeOf(files_, e, size);
  return size;
}

}  // namespace kelvor
