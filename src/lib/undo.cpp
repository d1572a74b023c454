#include "lib/undo.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/bytes.h"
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
  return PathWithin(path, kUndoDirectory) || path.find(std::string("/") + kUndoPlaceName) != std::string::npos ||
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
    files.SetOwner(out, st.owner, st.group);  // as far as the process may
    files.SetMode(out, st.mode);
    files.Close(out);
  }
  files.Close(in);
  if (ok) files.SetTimes(name, st.accessed, st.accessedNs, st.modified, st.modifiedNs);
  return ok;
}

}  // namespace

std::string EncodeUndoManifest(const UndoManifest& manifest) {
  std::string out(kManifestMagic, 4);
  AppendBlob(out, manifest.revision);
  AppendU32(out, manifest.nextNumber);
  AppendU32(out, static_cast<uint32_t>(manifest.entries.size()));
  for (const UndoEntry& e : manifest.entries) {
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
  AppendU64(out, ChecksumOf(out));
  return out;
}

bool DecodeUndoManifest(const std::string& in, UndoManifest& manifest) {
  if (in.size() < 24 || in.compare(0, 4, kManifestMagic, 4) != 0) return false;
  const std::string body = in.substr(0, in.size() - 8);
  if (ChecksumOf(body) != GetU64(reinterpret_cast<const uint8_t*>(in.data() + in.size() - 8))) return false;
  size_t at = 4;
  uint32_t count = 0;
  UndoManifest m;
  if (!TakeBlob(body, at, m.revision) || !TakeU32(body, at, m.nextNumber) || !TakeU32(body, at, count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (at >= body.size()) return false;
    UndoEntry e;
    const uint8_t kind = static_cast<uint8_t>(body[at++]);
    if (kind < UndoEntry::kKept || kind > UndoEntry::kPlace) return false;
    e.kind = static_cast<UndoEntry::Kind>(kind);
    uint64_t size = 0, accessed = 0, modified = 0;
    uint32_t accessedNs = 0, modifiedNs = 0;
    if (!TakeBlob(body, at, e.path) || !TakeBlob(body, at, e.undoName) || !TakeU64(body, at, size) ||
        !TakeU32(body, at, e.mode) || !TakeU32(body, at, e.owner) || !TakeU32(body, at, e.group) ||
        !TakeU64(body, at, accessed) || !TakeU32(body, at, accessedNs) || !TakeU64(body, at, modified) ||
        !TakeU32(body, at, modifiedNs))
      return false;
    e.size = static_cast<int64_t>(size);
    e.times = {static_cast<int64_t>(accessed), accessedNs, static_cast<int64_t>(modified), modifiedNs};
    m.entries.push_back(std::move(e));
  }
  if (at != body.size()) return false;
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
    }
  return size;
}

UndoSize SizeOf(FileSystem& files, const UndoManifest& manifest) {
  UndoSize size;
  for (const UndoEntry& e : manifest.entries) {
    if (e.kind != UndoEntry::kKept) continue;
    size.files += 1;
    if (FileStatus st; files.StatusOf(e.undoName, false, st) == 0 && st.links <= 1)
      size.bytes += static_cast<uint64_t>(std::max<int64_t>(st.size, 0));
  }
  return size;
}

UndoState Undo::Load(const std::string& revision) {
  const UndoState state = ReadUndoManifest(files_, manifest_);
  if (state != UndoState::kPresent) manifest_ = {revision, 1, {}};
  recorded_.clear();
  timed_.clear();
  places_.clear();
  for (const UndoEntry& e : manifest_.entries) {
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
    }
  }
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
  const std::string place = PlaceFor(t, path, st.device, removed);
  if (place.empty()) return kFileAccessDenied;  // noted
  char number[16];
  std::snprintf(number, sizeof number, "%06u", static_cast<unsigned>(next_.nextNumber++));
  const std::string name = place + "/" + number;
  // A name taken already is a second name an interrupted run made and never recorded: it goes, and the link is
  // tried again.
  if (files_.Link(path, name) != 0 && (ClearStagedName(files_, name), files_.Link(path, name) != 0)) {
    // No second name on this file system (or not for this file): the old file is copied, times and all.
    if (!CopyForUndo(files_, path, st, name)) {
      files_.Erase(name);
      return kFileWriteFailure;  // noted
    }
    t.Placed(name);
    t.MustBeDurable(name);
  } else {
    t.Placed(name);
  }
  UndoEntry kept = EntryOf(UndoEntry::kKept, path);
  kept.undoName = name;
  kept.size = st.size;
  Record(std::move(kept));
  return kFileOk;
}

void Undo::Record(UndoEntry entry) {
  if (entry.kind == UndoEntry::kCreatedDirectory) createdDirs_.insert(entry.path);
  if (entry.kind != UndoEntry::kPlace && entry.kind != UndoEntry::kDirectoryTimes) pendingPaths_.insert(entry.path);
  next_.entries.push_back(std::move(entry));
}

bool Undo::Pending(const std::string& path) const { return Records(path) || pendingPaths_.count(path) > 0; }

bool Undo::OwnPlace(Transaction& t) {
  if (!ownPlaceReady_) ownPlaceReady_ = DirExists(files_, kUndoDirectory) || t.CreateDirectory(kUndoDirectory);
  return ownPlaceReady_;
}

namespace {

// The manifest written in place of the one in the area, durably: staged beside it and renamed over it.
uint16_t WriteManifest(FileSystem& files, const UndoManifest& manifest) {
  const std::string staged = StagedNameFor(kUndoManifest);
  if (const uint16_t code = WriteDurably(files, staged, EncodeUndoManifest(manifest)); code != kFileOk) return code;
  if (const int err = files.Rename(staged, kUndoManifest); err != 0) return NoteFileFailureCode("rename", staged, err);
  return SyncPath(files, kUndoDirectory);
}

}  // namespace

void Undo::BeginNext() {
  next_ = manifest_;
  pendingPaths_.clear();
  createdDirs_.clear();
  for (const UndoEntry& e : manifest_.entries)
    if (e.kind == UndoEntry::kCreatedDirectory) createdDirs_.insert(e.path);
  // The directories' times come first: a restore sets them once everything is back in place.
  for (const auto& [dir, times] : noted_) {
    UndoEntry e = EntryOf(UndoEntry::kDirectoryTimes, dir);
    e.times = times;
    Record(std::move(e));
  }
}

bool Undo::InCreatedDirectory(const std::string& path) const {
  for (std::string dir = DirectoryOf(path); !dir.empty() && dir != "." && dir != "/"; dir = DirectoryOf(dir)) {
    if (createdDirs_.count(dir) > 0) return true;
    if (DirectoryOf(dir) == dir) break;
  }
  return false;
}

void Undo::Foresee(Transaction& t, const std::vector<PlanItem>& items) {
  BeginNext();
  for (const PlanItem& item : items) {
    if (item.kind != PlanItem::Kind::kMakesDirectory) continue;
    // The missing directories of the path, parents first.
    std::vector<std::string> missing;
    for (std::string dir = WithoutTrailingSlashes(item.path);
         !dir.empty() && !InUndoArea(dir) && !Pending(dir) && !DirExists(files_, dir); dir = DirectoryOf(dir)) {
      missing.push_back(dir);
      if (DirectoryOf(dir) == dir) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) Record(EntryOf(UndoEntry::kCreatedDirectory, *it));
  }
  if (next_.entries.size() == manifest_.entries.size()) return;
  FileStatus st;
  hadManifest_ = files_.StatusOf(kUndoManifest, false, st) == 0;
  before_ = manifest_;
  // Made by the rung (with the owner its new directories take), and durable before the manifest is named in it.
  foreseen_ = true;
  foreseenTimes_ = noted_;
  if ((DirExists(files_, kUndoDirectory) || (t.CreateDirectory(kUndoDirectory) && SyncPath(files_, ".") == kFileOk)) &&
      WriteManifest(files_, next_) == kFileOk) {
    Adopt();
    return;
  }
  files_.Erase(StagedNameFor(kUndoManifest));
  ClearFileFailure();
}

void Undo::Withdraw(Transaction& t) {
  if (!foreseen_) {
    t.Discard();
    return;
  }
  foreseen_ = false;
  if (hadManifest_)
    WriteManifest(files_, before_);
  else if (files_.Erase(kUndoManifest) == 0)
    SyncPath(files_, kUndoDirectory);
  t.Discard();
  for (const auto& [dir, times] : foreseenTimes_)
    files_.SetTimes(dir, times.accessed, times.accessedNs, times.modified, times.modifiedNs);
  Load(before_.revision);
}

uint16_t Undo::Keep(Transaction& t) {
  BeginNext();
  ownPlaceReady_ = false;
  const std::vector<StagedOp> ops = t.Ops();
  std::set<std::string> removed;
  for (const StagedOp& op : ops)
    if (op.kind == StagedOp::kRemoveDir) removed.insert(WithoutTrailingSlashes(op.path));
  for (const std::string& dir : t.CreatedDirectories())
    if (!InUndoArea(dir) && !Pending(dir)) Record(EntryOf(UndoEntry::kCreatedDirectory, dir));
  for (const std::string& file : t.PlacedFiles())
    if (!InUndoArea(file) && !Pending(file)) Record(EntryOf(UndoEntry::kCreated, file));
  for (const StagedOp& op : ops) {
    if (op.kind != StagedOp::kReplace && op.kind != StagedOp::kErase && op.kind != StagedOp::kRemoveDir) continue;
    const std::string path = op.kind == StagedOp::kReplace     ? op.target
                             : op.kind == StagedOp::kRemoveDir ? WithoutTrailingSlashes(op.path)
                                                               : op.path;
    if (InUndoArea(path) || Pending(path) || t.IsLeftStaged(path)) continue;
    // What an interrupted run left in a directory it made is no file of the board's.
    if (InCreatedDirectory(path)) {
      if (op.kind == StagedOp::kReplace) Record(EntryOf(UndoEntry::kCreated, path));
      continue;
    }
    FileStatus st;
    const int err = files_.StatusOf(path, false, st);
    if (err == ENOENT || err == ENOTDIR) {
      if (op.kind == StagedOp::kReplace) Record(EntryOf(UndoEntry::kCreated, path));
      continue;
    }
    if (err != 0) return NoteFileFailureCode("keep in the undo area", path, err);
    if (op.kind == StagedOp::kRemoveDir) {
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
  // The manifest joins the rung's commit; kelvor.undo's entries are made durable with the rung's.
  if (!OwnPlace(t)) return kFileAccessDenied;
  return StageWholeFile(t, kUndoManifest, EncodeUndoManifest(next_));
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
  Adopt();
}

void Undo::Adopt() {
  manifest_ = std::move(next_);
  next_ = {};
  for (const std::string& path : pendingPaths_) recorded_.insert(path);
  pendingPaths_.clear();
  for (const auto& [dir, times] : noted_) timed_.insert(dir);
  noted_.clear();
}

}  // namespace kelvor
