#include "lib/undo_area.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <string_view>

#include "lib/durability.h"
#include "lib/file_errors.h"
#include "lib/file_failure.h"
#include "lib/file_owner.h"
#include "lib/file_system.h"
#include "lib/paths.h"

namespace kelvor {
namespace {

constexpr const char* kTimesNamePrefix = "kelvor.undo.times-";
// The end of the name under which a restore removes the area: a command that finds it knows that the restore was
// complete but for the removal (its manifest may be gone already).
constexpr std::string_view kRestoredSuffix = ".restored";

// "kelvor.undo.times-<accessed>.<ns>-<modified>.<ns>", and ".restored" after it for a restore's removal.
std::string TimesName(const UndoTimes& t, bool restored = false) {
  char name[128];
  std::snprintf(name, sizeof name, "%s%" PRId64 ".%09" PRId64 "-%" PRId64 ".%09" PRId64, kTimesNamePrefix, t.accessed,
                t.accessedNs, t.modified, t.modifiedNs);
  return restored ? name + std::string(kRestoredSuffix) : name;
}

bool ParseTimesName(std::string name, UndoTimes& t, bool& restored) {
  if (name.rfind(kTimesNamePrefix, 0) != 0) return false;
  restored = name.ends_with(kRestoredSuffix);
  if (restored) name.resize(name.size() - kRestoredSuffix.size());
  long long as = 0, ans = 0, ms = 0, mns = 0;
  char end = 0;
  if (std::sscanf(name.c_str() + std::char_traits<char>::length(kTimesNamePrefix), "%lld.%lld-%lld.%lld%c", &as, &ans,
                  &ms, &mns, &end) != 4)
    return false;
  t = {as, ans, ms, mns};
  return name == TimesName(t);
}

// The names the undo itself gives in its directories.
bool IsUndoName(const std::string& name) {
  for (const char* own : {"manifest", "manifest.kvtmp", "manifest.restoring", "manifest.discarding", "step",
                          "step.kvtmp", "restore.jnl", "restore.jnl.tmp"})
    if (name == own) return true;
  return IsSecondName(name);
}

// The directory made for the undo with the owner and permissions of the directory it is made in; status receives
// its status.
uint16_t MakeOwnDirectory(FileSystem& files, const std::string& dir, const std::string& ownerOf, FileStatus& status) {
  const NewFileOwner owner = OwnerForNewFile(files, ownerOf);
  if (const int err = files.MakeDirectory(dir, owner.known ? owner.mode & 0777 : 0755); err != 0)
    return NoteFileFailureCode("create directory", dir, err);
  int fd = -1;
  if (const int err = files.Open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0, fd); err != 0)
    return NoteFileFailureCode("open", dir, err);
  GiveOwner(files, fd, owner);
  const int err = files.Status(fd, status);
  files.Close(fd);
  return err == 0 ? kFileOk : NoteFileFailureCode("stat", dir, err);
}

uint16_t SetTimesDurably(FileSystem& files, const std::string& dir, const UndoTimes& t) {
  if (const int err = files.SetTimes(dir, t.accessed, t.accessedNs, t.modified, t.modifiedNs); err != 0)
    return NoteFileFailureCode("set the times of", dir, err);
  return SyncPath(files, dir);
}

}  // namespace

uint16_t MakeUndoArea(FileSystem& files, const UndoTimes& dotTimes,
                      const std::function<std::string(const FileStatus& area)>& bytesFor) {
  const std::string name = TimesName(dotTimes);
  FileStatus area;
  uint16_t code = MakeOwnDirectory(files, name, kUndoDirectory, area);
  // What the run reports is the undo area it could not make.
  if (code != kFileOk && LastFileFailure().path == name) {
    const FileFailure failure = LastFileFailure();
    NoteFileFailure(failure.operation.c_str(), kUndoDirectory, 0, failure.reason.c_str());
  }
  if (code == kFileOk) {
    const std::string manifest = name + "/manifest";
    code = WriteDurably(files, manifest + ".kvtmp", bytesFor(area));
    if (code == kFileOk)
      if (const int err = files.Rename(manifest + ".kvtmp", manifest); err != 0)
        code = NoteFileFailureCode("rename", manifest + ".kvtmp", err);
    if (code == kFileOk) code = SyncPath(files, name);
    if (code == kFileOk)
      if (const int err = files.Rename(name, kUndoDirectory); err != 0)
        code = NoteFileFailureCode("rename", name + " to " + kUndoDirectory, err);
    if (code == kFileOk) code = SyncPath(files, ".");
  }
  if (code != kFileOk) {
    // Nothing of it is left, and the installation directory has its times again.
    const FileFailure failure = LastFileFailure();
    UndoRemoval removal;
    if (FileStatus st; files.StatusOf(name, false, st) == 0 && RemoveUndoDirectory(files, name, removal) == kFileOk &&
                       removal.keptDirectories.empty())
      SetTimesDurably(files, ".", dotTimes);
    RestoreFileFailure(failure);
  }
  return code;
}

uint16_t MakeUndoPlace(FileSystem& files, const std::string& place, FileStatus& status) {
  if (const uint16_t code = MakeOwnDirectory(files, place, place, status); code != kFileOk) return code;
  return SyncPath(files, DirectoryOf(place));
}

uint16_t RemoveUndoDirectory(FileSystem& files, const std::string& dir, UndoRemoval& removal, bool syncParent) {
  FileStatus st;
  if (const int err = files.StatusOf(dir, false, st); err != 0)
    return err == ENOENT ? kFileOk : NoteFileFailureCode("look at", dir, err);
  if (st.kind != FileStatus::Kind::kDirectory) {
    NoteFileFailure("remove directory", dir, ENOTDIR, "it is no directory the undo made");
    return kFileAccessDenied;
  }
  std::vector<ListedEntry> entries;
  if (const int err = files.List(dir, entries); err != 0) return NoteFileFailureCode("list", dir, err);
  bool others = false;
  for (const ListedEntry& e : entries) {
    if (!IsUndoName(e.name) || e.kind == ListedEntry::Kind::kDirectory) {
      others = true;
      continue;
    }
    if (const int err = files.Erase(dir + "/" + e.name); err != 0 && err != ENOENT)
      return NoteFileFailureCode("erase", dir + "/" + e.name, err);
  }
  if (others) {
    removal.keptDirectories.push_back(dir);
    return SyncPath(files, dir);
  }
  if (const int err = files.RemoveDirectory(dir); err != 0 && err != ENOENT)
    return NoteFileFailureCode("remove directory", dir, err);
  return syncParent ? SyncPath(files, DirectoryOf(dir)) : kFileOk;
}

uint16_t RemoveOwnUndoArea(FileSystem& files, const UndoTimes* dotTimes, UndoRemoval& removal, bool endsRestore) {
  FileStatus st;
  if (const int err = files.StatusOf(kUndoDirectory, false, st); err != 0)
    return err == ENOENT ? kFileOk : NoteFileFailureCode("look at", kUndoDirectory, err);
  if (st.kind == FileStatus::Kind::kLink) {
    // A link at the area's name is no area the runs made: the name goes, what it leads to stays as it is.
    if (const int err = files.Erase(kUndoDirectory); err != 0) return NoteFileFailureCode("erase", kUndoDirectory, err);
    return SyncPath(files, ".");
  }
  std::string dir = kUndoDirectory;
  if (dotTimes) {
    // From here on the name holds the times, and a kill anywhere leaves them to the next command.
    dir = TimesName(*dotTimes, endsRestore);
    if (const int err = files.Rename(kUndoDirectory, dir); err != 0)
      return NoteFileFailureCode("rename", std::string(kUndoDirectory) + " to " + dir, err);
    if (const uint16_t code = SyncPath(files, "."); code != kFileOk) return code;
  }
  const size_t kept = removal.keptDirectories.size();
  // With the times to set, one sync of the installation directory after them makes both durable: a kill between
  // the removal and the times is the one that loses them.
  if (const uint16_t code = RemoveUndoDirectory(files, dir, removal, !dotTimes); code != kFileOk) return code;
  if (removal.keptDirectories.size() != kept) {
    // It holds what the undo did not make: it stays, under its own name.
    if (dir != kUndoDirectory) files.Rename(dir, kUndoDirectory);
    removal.keptDirectories.back() = kUndoDirectory;
    return kFileOk;
  }
  if (!dotTimes) return kFileOk;
  const uint16_t code = SetTimesDurably(files, ".", *dotTimes);
  if (code != kFileOk) {
    // The name that holds the times comes back, empty, so that the next command sets them.
    const FileFailure failure = LastFileFailure();
    if (files.MakeDirectory(dir, 0700) == 0) SyncPath(files, ".");
    RestoreFileFailure(failure);
  }
  return code;
}

bool UndoAreaLeft(FileSystem& files) {
  std::vector<ListedEntry> entries;
  if (FileStatus st; files.StatusOf(kUndoDirectory, false, st) == 0 || files.List(".", entries) != 0) return true;
  UndoTimes times;
  bool restored = false;
  return std::any_of(entries.begin(), entries.end(),
                     [&](const ListedEntry& e) { return ParseTimesName(e.name, times, restored); });
}

uint16_t TidyUnmadeArea(FileSystem& files, bool& found, UndoRemoval& removal) {
  found = false;
  std::vector<ListedEntry> entries;
  if (const int err = files.List(".", entries); err != 0) return NoteFileFailureCode("list", ".", err);
  for (const ListedEntry& e : entries) {
    UndoTimes times;
    FileStatus st;
    bool restored = false;
    if (!ParseTimesName(e.name, times, restored) || files.StatusOf(e.name, false, st) != 0 ||
        st.kind != FileStatus::Kind::kDirectory)
      continue;
    found = true;
    if (restored || files.StatusOf(e.name + "/manifest.restoring", false, st) == 0) removal.restoreEnded = true;
    const size_t kept = removal.keptDirectories.size();
    if (const uint16_t code = RemoveUndoDirectory(files, e.name, removal, false); code != kFileOk) return code;
    if (removal.keptDirectories.size() == kept)
      if (const uint16_t code = SetTimesDurably(files, ".", times); code != kFileOk) return code;
  }
  return kFileOk;
}

std::vector<std::string> PlacesOf(FileSystem& files, const UndoManifest& manifest,
                                  const std::function<bool(const std::string& path)>& inside, bool byInode) {
  std::vector<std::string> places;
  const std::string suffix = std::string("/") + kUndoPlaceName;
  for (const UndoEntry& e : manifest.entries) {
    if (e.kind != UndoEntry::kPlace) continue;
    if (e.path != kUndoPlaceName && !(e.path.size() > suffix.size() && e.path.ends_with(suffix))) continue;
    FileStatus st;
    if (HasZeroByte(e.path) || files.StatusOf(e.path, false, st) != 0 || st.kind != FileStatus::Kind::kDirectory)
      continue;
    if (byInode && e.inode != 0 && (st.device != e.device || st.inode != e.inode)) continue;
    // The runs made their places with the rights the process acts with: one it may not write and search is another
    // user's directory, which a manifest of the board's names in vain.
    if (files.Accessible(e.path, W_OK | X_OK) != 0) continue;
    if (inside && !inside(e.path)) continue;
    places.push_back(e.path);
  }
  return places;
}

}  // namespace kelvor
