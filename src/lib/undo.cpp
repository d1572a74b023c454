#include "lib/undo.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/bytes.h"
#include "lib/crc64.h"
#include "lib/durability.h"
#include "lib/file_copy.h"
#include "lib/file_errors.h"
#include "lib/file_failure.h"
#include "lib/file_system.h"
#include "lib/paths.h"
#include "lib/plan.h"
#include "lib/record_io.h"
#include "lib/transaction.h"

namespace kelvor {
namespace {

constexpr char kManifestMagic[4] = {'K', 'V', 'U', '1'};

UndoTimes TimesOf(const FileStatus& st) { return {st.accessed, st.accessedNs, st.modified, st.modifiedNs}; }

UndoEntry EntryOf(UndoEntry::Kind kind, const std::string& path) {
  UndoEntry e;
  e.kind = kind;
  e.path = path;
  return e;
}

bool InUndoArea(const std::string& path) {
  static const std::string kInPlace = std::string("/") + kUndoPlaceName;
  return PathWithin(path, kUndoDirectory) || path.find(kInPlace) != std::string::npos ||
         path.rfind(kUndoPlaceName, 0) == 0;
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

}  // namespace

namespace {

void AppendUndoEntry(std::string& out, const UndoEntry& e) {
  out.push_back(static_cast<char>(e.kind));
  AppendBlob(out, e.path);
  AppendBlob(out, e.undoName);
  AppendU64(out, static_cast<uint64_t>(e.size));
  AppendU32(out, e.mode);
  AppendU32(out, e.owner);
  AppendU32(out, e.group);
  AppendU64(out, static_cast<uint64_t>(e.times.accessed));
  AppendU32(out, static_cast<uint32_t>(e.times.accessedNs));
  AppendU64(out, static_cast<uint64_t>(e.times.modified));
  AppendU32(out, static_cast<uint32_t>(e.times.modifiedNs));
}

// The bytes before the entries.
std::string ManifestHead(const std::string& revision) {
  std::string out(kManifestMagic, 4);
  AppendBlob(out, revision);
  return out;
}

uint64_t Crc64Of(const std::string& bytes, uint64_t crc) {
  return Crc64Update(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()), crc);
}

// The whole manifest from its head with the first entries (and the checksum of those bytes), the entries after them,
// and the trailer: a rung encodes and sums only the entries it adds.
std::string ManifestBytes(const std::string& head, uint64_t headSum, const std::string& added, uint32_t nextNumber,
                          size_t count) {
  std::string trailer;
  AppendU32(trailer, nextNumber);
  AppendU32(trailer, static_cast<uint32_t>(count));
  std::string out;
  out.reserve(head.size() + added.size() + trailer.size() + 8);
  out += head;
  out += added;
  out += trailer;
  AppendU64(out, Crc64Of(trailer, Crc64Of(added, headSum)));
  return out;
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

std::string EncodeUndoManifest(const UndoManifest& manifest) {
  std::string entries;
  for (const UndoEntry& e : manifest.entries) AppendUndoEntry(entries, e);
  const std::string head = ManifestHead(manifest.revision);
  return ManifestBytes(head, ChecksumOf(head), entries, manifest.nextNumber, manifest.entries.size());
}

bool DecodeUndoManifest(const std::string& in, UndoManifest& manifest) {
  if (in.size() < 24 || in.compare(0, 4, kManifestMagic, 4) != 0) return false;
  const std::string body = in.substr(0, in.size() - 8);
  if (ChecksumOf(body) != GetU64(reinterpret_cast<const uint8_t*>(in.data() + in.size() - 8))) return false;
  UndoManifest m;
  size_t at = 4;
  const size_t entriesEnd = body.size() - 8;
  uint32_t count = 0;
  if (!TakeBlob(body, at, m.revision) || at > entriesEnd) return false;
  size_t trailer = entriesEnd;
  if (!TakeU32(body, trailer, m.nextNumber) || !TakeU32(body, trailer, count)) return false;
  const std::string entries = body.substr(0, entriesEnd);
  while (at < entriesEnd) {
    UndoEntry e;
    const uint8_t kind = static_cast<uint8_t>(entries[at++]);
    if (kind < UndoEntry::kKept || kind > UndoEntry::kMoved) return false;
    e.kind = static_cast<UndoEntry::Kind>(kind);
    uint64_t size = 0, accessed = 0, modified = 0;
    uint32_t accessedNs = 0, modifiedNs = 0;
    if (!TakeBlob(entries, at, e.path) || !TakeBlob(entries, at, e.undoName) || !TakeU64(entries, at, size) ||
        !TakeU32(entries, at, e.mode) || !TakeU32(entries, at, e.owner) || !TakeU32(entries, at, e.group) ||
        !TakeU64(entries, at, accessed) || !TakeU32(entries, at, accessedNs) || !TakeU64(entries, at, modified) ||
        !TakeU32(entries, at, modifiedNs))
      return false;
    e.size = static_cast<int64_t>(size);
    e.times = {static_cast<int64_t>(accessed), accessedNs, static_cast<int64_t>(modified), modifiedNs};
    m.entries.push_back(std::move(e));
  }
  if (at != entriesEnd || m.entries.size() != count) return false;
  manifest = std::move(m);
  return true;
}

UndoState ReadUndoManifest(FileSystem& files, UndoManifest& manifest) {
  for (const char* name : {kUndoManifestRestoring, kUndoManifest}) {
    FileStatus st;
    if (const int err = files.StatusOf(name, false, st); err == ENOENT || err == ENOTDIR) continue;
    std::string bytes;
    if (ReadFileBytes(files, name, bytes) != kFileOk) return UndoState::kUnreadable;
    if (!DecodeUndoManifest(bytes, manifest)) {
      NoteFileFailure("read", name, 0, "it is damaged (its checksum does not match)");
      return UndoState::kUnreadable;
    }
    return name == kUndoManifest ? UndoState::kPresent : UndoState::kRestoring;
  }
  return UndoState::kNone;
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

UndoSize SizeOf(FileSystem& files, const UndoManifest& manifest) {
  UndoSize size;
  for (const UndoEntry& e : manifest.entries) {
    if (e.kind == UndoEntry::kMoved) size.files += 1;
    if (e.kind != UndoEntry::kKept) continue;
    size.files += 1;
    if (e.heldAlone) {
      size.bytes += static_cast<uint64_t>(std::max<int64_t>(e.size, 0));
      continue;
    }
    if (FileStatus st; files.StatusOf(e.undoName, false, st) == 0 && st.links <= 1)
      size.bytes += static_cast<uint64_t>(std::max<int64_t>(st.size, 0));
  }
  return size;
}

UndoState Undo::Load(const std::string& revision) {
  const UndoState state = ReadUndoManifest(files_, manifest_);
  if (state != UndoState::kPresent) manifest_ = {revision, 1, {}};
  recorded_.clear();
  createdDirs_.clear();
  timed_.clear();
  places_.clear();
  movedTo_.clear();
  rewritten_.clear();
  head_ = ManifestHead(manifest_.revision);
  for (const UndoEntry& e : manifest_.entries) {
    if (e.kind == UndoEntry::kMoved) movedTo_[e.undoName] = static_cast<size_t>(&e - manifest_.entries.data());
    AppendUndoEntry(head_, e);
    if (e.kind == UndoEntry::kDirectoryTimes) {
      timed_.insert(e.path);
    } else if (e.kind == UndoEntry::kPlace) {
      // Only a directory of the undo's own name is taken for a place (the manifest is a file of the board's).
      const bool named =
          e.path.size() > std::strlen(kUndoPlaceName) && e.path.ends_with(std::string("/") + kUndoPlaceName);
      if (FileStatus st; named && files_.StatusOf(e.path, false, st) == 0 && st.kind == FileStatus::Kind::kDirectory)
        places_[st.device] = e.path;
    } else {
      recorded_.insert(e.path);
      if (e.kind == UndoEntry::kCreatedDirectory) createdDirs_.insert(e.path);
    }
  }
  headSum_ = ChecksumOf(head_);
  committed_ = manifest_.entries.size();
  committedNumber_ = manifest_.nextNumber;
  return state;
}

void Undo::NoteDirectory(const std::string& given) {
  const std::string dir = given.empty() ? "." : WithoutTrailingSlashes(given);
  if (timed_.count(dir) > 0 || noted_.count(dir) > 0 || InUndoArea(dir)) return;
  if (FileStatus st; files_.StatusOf(dir, false, st) == 0 && st.kind == FileStatus::Kind::kDirectory)
    noted_[dir] = TimesOf(st);
}

std::string Undo::PlaceFor(Transaction& t, const std::string& path, uint64_t device,
                           const std::set<std::string>& removed) {
  if (!haveOwnDevice_) {
    FileStatus st;
    if (files_.StatusOf(".", true, st) == 0) ownDevice_ = st.device;
    haveOwnDevice_ = true;
  }
  if (device == ownDevice_) return OwnPlace(t) ? kUndoDirectory : std::string();
  if (const auto known = places_.find(device); known != places_.end()) return known->second;
  // Second names must be on the file's own file system: a directory of the run's there, in the file's directory or
  // the nearest one above it that the rung keeps.
  std::string dir = DirectoryOf(path);
  while (removed.count(WithoutTrailingSlashes(dir)) > 0 && DirectoryOf(dir) != dir) dir = DirectoryOf(dir);
  const std::string place = (dir == "." ? std::string() : dir + "/") + kUndoPlaceName;
  if (!DirExists(files_, place) && !t.CreateDirectory(place)) return {};
  places_[device] = place;
  Record(EntryOf(UndoEntry::kPlace, place));
  return place;
}

uint16_t Undo::KeepFile(Transaction& t, const std::string& path, const FileStatus& st,
                        const std::set<std::string>& removed) {
  UndoEntry kept = EntryOf(UndoEntry::kKept, path);
  if (const uint16_t code = MakeSecondName(t, path, st, removed, kept); code != kFileOk) return code;
  Record(std::move(kept));
  return kFileOk;
}

uint16_t Undo::MakeSecondName(Transaction& t, const std::string& path, const FileStatus& st,
                              const std::set<std::string>& removed, UndoEntry& kept) {
  const std::string place = PlaceFor(t, path, st.device, removed);
  if (place.empty()) return kFileAccessDenied;  // noted
  char number[16];
  std::snprintf(number, sizeof number, "%06u", static_cast<unsigned>(manifest_.nextNumber++));
  std::string name = place;
  name += '/';
  name += number;
  const SecondNameMade made = SecondNameOrCopy(files_, path, st, name);
  if (made == SecondNameMade::kNone) return kFileWriteFailure;  // noted
  t.Placed(name);
  const bool copied = made == SecondNameMade::kCopy;
  if (copied) t.MustBeDurable(name);
  kept.kind = UndoEntry::kKept;
  kept.undoName = std::move(name);
  kept.size = st.size;
  kept.heldAlone = copied || st.links == 1;
  return kFileOk;
}

bool Undo::KeepMoved(const std::string& path, const Transaction::SecondName& name) {
  if (InUndoArea(name.target)) return false;
  UndoEntry moved = EntryOf(UndoEntry::kMoved, path);
  moved.undoName = name.target;
  moved.size = name.size;
  movedTo_[name.target] = manifest_.entries.size();
  Record(std::move(moved));
  return true;
}

uint16_t Undo::KeepWhatMovedTo(Transaction& t, const std::string& path, const std::set<std::string>& removed) {
  // Only a move an earlier rung committed: this rung's own moves take effect at its commit.
  const auto moved = movedTo_.find(path);
  if (moved == movedTo_.end() || moved->second >= committed_) return kFileOk;
  const size_t index = moved->second;
  FileStatus st;
  // Gone already (not by a run): nothing of it is left to keep, and the restore finds the name empty.
  if (const int err = files_.StatusOf(path, false, st); err != 0)
    return err == ENOENT || err == ENOTDIR ? kFileOk : NoteFileFailureCode("keep in the undo area", path, err);
  UndoEntry kept = manifest_.entries[index];
  if (const uint16_t code = MakeSecondName(t, path, st, removed, kept); code != kFileOk) return code;
  rewritten_.emplace_back(index, manifest_.entries[index]);
  manifest_.entries[index] = std::move(kept);
  movedTo_.erase(moved);
  return kFileOk;
}

void Undo::Record(UndoEntry entry) {
  if (entry.kind == UndoEntry::kCreatedDirectory) createdDirs_.insert(entry.path);
  if (entry.kind != UndoEntry::kPlace && entry.kind != UndoEntry::kDirectoryTimes) recorded_.insert(entry.path);
  manifest_.entries.push_back(std::move(entry));
}

bool Undo::OwnPlace(Transaction& t) {
  if (!ownPlaceReady_) ownPlaceReady_ = DirExists(files_, kUndoDirectory) || t.CreateDirectory(kUndoDirectory);
  return ownPlaceReady_;
}

namespace {

// The manifest written in place of the one in the area, durably: staged beside it and renamed over it.
uint16_t WriteManifest(FileSystem& files, const std::string& bytes) {
  const std::string staged = StagedNameFor(kUndoManifest);
  if (const uint16_t code = WriteDurably(files, staged, bytes); code != kFileOk) return code;
  if (const int err = files.Rename(staged, kUndoManifest); err != 0) return NoteFileFailureCode("rename", staged, err);
  return SyncPath(files, kUndoDirectory);
}

}  // namespace

void Undo::DropPending() {
  for (auto it = rewritten_.rbegin(); it != rewritten_.rend(); ++it) {
    movedTo_[it->second.undoName] = it->first;
    manifest_.entries[it->first] = std::move(it->second);
  }
  rewritten_.clear();
  for (size_t i = committed_; i < manifest_.entries.size(); ++i) {
    const UndoEntry& e = manifest_.entries[i];
    if (e.kind == UndoEntry::kPlace) {
      std::erase_if(places_, [&e](const auto& place) { return place.second == e.path; });
    } else if (e.kind != UndoEntry::kDirectoryTimes) {
      recorded_.erase(e.path);
      if (e.kind == UndoEntry::kCreatedDirectory) createdDirs_.erase(e.path);
      if (e.kind == UndoEntry::kMoved) movedTo_.erase(e.undoName);
    }
  }
  manifest_.entries.resize(committed_);
  manifest_.nextNumber = committedNumber_;
}

void Undo::BeginNext() {
  DropPending();
  // The directories' times come first: a restore sets them once everything is back in place.
  for (const auto& [dir, times] : noted_) {
    UndoEntry e = EntryOf(UndoEntry::kDirectoryTimes, dir);
    e.times = times;
    Record(std::move(e));
  }
}

std::string Undo::EncodePending() {
  pendingEncoded_.clear();
  for (size_t i = committed_; i < manifest_.entries.size(); ++i) AppendUndoEntry(pendingEncoded_, manifest_.entries[i]);
  pendingHead_.clear();
  if (!rewritten_.empty()) {
    // A committed entry changed (KeepWhatMovedTo changes only those): the committed part is encoded again.
    pendingHead_ = ManifestHead(manifest_.revision);
    for (size_t i = 0; i < committed_; ++i) AppendUndoEntry(pendingHead_, manifest_.entries[i]);
    pendingHeadSum_ = ChecksumOf(pendingHead_);
    return ManifestBytes(pendingHead_, pendingHeadSum_, pendingEncoded_, manifest_.nextNumber,
                         manifest_.entries.size());
  }
  return ManifestBytes(head_, headSum_, pendingEncoded_, manifest_.nextNumber, manifest_.entries.size());
}

bool Undo::InCreatedDirectory(const std::string& path) const {
  // Every directory above path but "/", as DirectoryOf() would give them, looked up without making strings.
  const std::string_view whole(path);
  for (size_t slash = whole.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = whole.rfind('/', slash - 1))
    if (createdDirs_.find(whole.substr(0, slash)) != createdDirs_.end()) return true;
  return false;
}

void Undo::Foresee(Transaction& t, const std::vector<PlanItem>& items) {
  BeginNext();
  for (const PlanItem& item : items) {
    if (item.kind != PlanItem::Kind::kMakesDirectory) continue;
    // The missing directories of the path, parents first.
    std::vector<std::string> missing;
    for (std::string dir = WithoutTrailingSlashes(item.path);
         !dir.empty() && !InUndoArea(dir) && !Records(dir) && !DirExists(files_, dir); dir = DirectoryOf(dir)) {
      missing.push_back(dir);
      if (DirectoryOf(dir) == dir) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) Record(EntryOf(UndoEntry::kCreatedDirectory, *it));
  }
  if (manifest_.entries.size() == committed_) return;
  FileStatus st;
  hadManifest_ = files_.StatusOf(kUndoManifest, false, st) == 0;
  beforeCount_ = committed_;
  foreseenNumber_ = committedNumber_;
  // Made by the rung (with the owner its new directories take), and durable before the manifest is named in it.
  foreseen_ = true;
  foreseenTimes_ = noted_;
  if ((DirExists(files_, kUndoDirectory) || (t.CreateDirectory(kUndoDirectory) && SyncPath(files_, ".") == kFileOk)) &&
      WriteManifest(files_, EncodePending()) == kFileOk) {
    Committed();
    foreseen_ = true;
    return;
  }
  files_.Erase(StagedNameFor(kUndoManifest));
  ClearFileFailure();
  DropPending();
}

void Undo::Withdraw(Transaction& t) {
  if (!foreseen_) {
    DropPending();
    t.Discard();
    return;
  }
  foreseen_ = false;
  const std::string revision = manifest_.revision;
  if (hadManifest_) {
    UndoManifest before = manifest_;
    before.entries.resize(beforeCount_);
    before.nextNumber = foreseenNumber_;
    WriteManifest(files_, EncodeUndoManifest(before));
  } else if (files_.Erase(kUndoManifest) == 0) {
    SyncPath(files_, kUndoDirectory);
  }
  t.Discard();
  for (const auto& [dir, times] : foreseenTimes_)
    files_.SetTimes(dir, times.accessed, times.accessedNs, times.modified, times.modifiedNs);
  Load(revision);
}

uint16_t Undo::Keep(Transaction& t) {
  BeginNext();
  ownPlaceReady_ = false;
  std::set<std::string> removed;
  for (const StagedOp& op : t.Ops())
    if (op.kind == StagedOp::kRemoveDir) removed.insert(WithoutTrailingSlashes(op.path));
  for (const std::string& dir : t.CreatedDirectories())
    if (!InUndoArea(dir) && !Records(dir)) Record(EntryOf(UndoEntry::kCreatedDirectory, dir));
  for (const std::string& file : t.PlacedFiles())
    if (!InUndoArea(file) && !Records(file)) Record(EntryOf(UndoEntry::kCreated, file));
  // Keeping a file adds to the rung's placed files and directories, never to its operations.
  const size_t count = t.Ops().size();
  for (size_t i = 0; i < count; ++i) {
    const StagedOp& op = t.Ops()[i];
    if (op.kind != StagedOp::kReplace && op.kind != StagedOp::kErase && op.kind != StagedOp::kRemoveDir) continue;
    const StagedOp::Kind kind = op.kind;
    const std::string path = kind == StagedOp::kReplace     ? op.target
                             : kind == StagedOp::kRemoveDir ? WithoutTrailingSlashes(op.path)
                                                            : op.path;
    // A file an earlier rung moved here under the name it gives another file still holds that file's old bytes.
    if (const uint16_t code = KeepWhatMovedTo(t, path, removed); code != kFileOk) return code;
    if (InUndoArea(path) || Records(path) || t.IsLeftStaged(path)) continue;
    // What an interrupted run left in a directory it made is no file of the board's.
    if (InCreatedDirectory(path)) {
      if (kind == StagedOp::kReplace) Record(EntryOf(UndoEntry::kCreated, path));
      continue;
    }
    // A file the rung erases after giving it a new name needs no name of the undo's: the new one holds it.
    if (kind == StagedOp::kErase)
      if (const Transaction::SecondName* name = t.SecondNameOf(path); name && KeepMoved(path, *name)) continue;
    // What the rung found at a target it wrote a file for is what stands there still.
    FileStatus st;
    int err = 0;
    if (kind != StagedOp::kReplace || !t.NotedTarget(path, err, st)) err = files_.StatusOf(path, false, st);
    if (err == ENOENT || err == ENOTDIR) {
      if (kind == StagedOp::kReplace) Record(EntryOf(UndoEntry::kCreated, path));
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
    if (const uint16_t code = KeepFile(t, path, st, removed); code != kFileOk) return code;
  }
  // A rung that adds nothing leaves the manifest as the last commit wrote it.
  if (manifest_.entries.size() == committed_ && rewritten_.empty()) return kFileOk;
  // The manifest joins the rung's commit; kelvor.undo's entries are made durable with the rung's.
  if (!OwnPlace(t)) return kFileAccessDenied;
  return StageWholeFile(t, kUndoManifest, EncodePending());
}

void NoteDirectoriesOf(Undo& undo, const std::vector<PlanItem>& items) {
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
  foreseen_ = false;
  if (!pendingHead_.empty()) {
    head_ = std::move(pendingHead_);
    headSum_ = pendingHeadSum_;
    pendingHead_.clear();
  }
  rewritten_.clear();
  head_ += pendingEncoded_;
  headSum_ = Crc64Of(pendingEncoded_, headSum_);
  pendingEncoded_.clear();
  committed_ = manifest_.entries.size();
  committedNumber_ = manifest_.nextNumber;
  for (const auto& [dir, times] : noted_) timed_.insert(dir);
  noted_.clear();
}

}  // namespace kelvor
