#include "driver/restore.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "lib/config_header.h"
#include "lib/durability.h"
#include "lib/file_errors.h"
#include "lib/file_failure.h"
#include "lib/file_system.h"
#include "lib/paths.h"
#include "lib/transaction.h"

namespace kelvor {
namespace {

bool Exists(FileSystem& files, const std::string& path, FileStatus* found = nullptr) {
  FileStatus st;
  const bool there = files.StatusOf(path, false, st) == 0;
  if (there && found) *found = st;
  return there;
}

// A directory a run made can go when everything in it is something the runs made.
bool HoldsOnlyCreated(FileSystem& files, const std::string& dir, const std::set<std::string>& created) {
  std::vector<ListedEntry> entries;
  if (files.List(dir, entries) != 0) return false;
  return std::all_of(entries.begin(), entries.end(),
                     [&](const ListedEntry& e) { return created.count(dir + "/" + e.name) > 0; });
}

void SetTimes(FileSystem& files, const UndoEntry& e) {
  files.SetTimes(e.path, e.times.accessed, e.times.accessedNs, e.times.modified, e.times.modifiedNs);
}

}  // namespace

UndoManifest OursOnly(const UndoManifest& manifest, const std::function<bool(const std::string& path)>& ours,
                      RestoreCounts& counts) {
  UndoManifest kept = manifest;
  std::vector<UndoEntry>& entries = kept.entries;
  entries.clear();
  for (const UndoEntry& e : manifest.entries) {
    const bool inside = e.kind == UndoEntry::kDirectoryTimes || e.kind == UndoEntry::kPlace
                            ? ours(e.path + "/.")
                            : ours(e.path) && (e.undoName.empty() || ours(e.undoName));
    if (inside)
      entries.push_back(e);
    else if (e.kind != UndoEntry::kDirectoryTimes)
      counts.outside.push_back(e.path);
  }
  return kept;
}

uint16_t StageRestore(FileSystem& files, Transaction& t, const UndoManifest& manifest, RestoreCounts& counts) {
  const std::vector<UndoEntry>& entries = manifest.entries;
  if (Exists(files, kUndoManifest)) t.ReplaceBySecondName(kUndoManifest, kUndoManifestRestoring);
  // The directories the runs removed, parents first, as they were.
  std::vector<const UndoEntry*> removed;
  for (const UndoEntry& e : entries)
    if (e.kind == UndoEntry::kRemovedDirectory) removed.push_back(&e);
  std::sort(removed.begin(), removed.end(),
            [](const UndoEntry* a, const UndoEntry* b) { return a->path.size() < b->path.size(); });
  for (const UndoEntry* e : removed) {
    // One a cut restore made already may lack its owner and mode: they are given again.
    FileStatus st;
    const bool there = Exists(files, e->path, &st);
    if (there && (st.kind != FileStatus::Kind::kDirectory ||
                  (st.owner == e->owner && st.group == e->group && (st.mode & 07777) == e->mode)))
      continue;
    // Made through the transaction, so that a restore stopped before its journal removes it again, and the times of
    // the directory that receives it put back then.
    if (!there) {
      const std::string parent = ExistingDirectoryOf(files, DirectoryOf(e->path));
      if (FileStatus pst; counts.parentTimes.count(parent) == 0 && files.StatusOf(parent, false, pst) == 0)
        counts.parentTimes[parent] = {pst.accessed, pst.accessedNs, pst.modified, pst.modifiedNs};
      if (!t.CreateDirectory(e->path)) return kFileAccessDenied;  // noted
    }
    int fd = -1;
    if (const int err = files.Open(e->path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0, fd); err != 0)
      return NoteFileFailureCode("open", e->path, err);
    files.SetOwner(fd, e->owner, e->group);
    const int err = files.SetMode(fd, e->mode);
    files.Close(fd);
    if (err != 0) return NoteFileFailureCode("set the permissions of", e->path, err);
    t.MustBeDurable(e->path);
    if (!there) ++counts.directoriesMade;
  }
  // Every kept file back at its name; of a name kept twice, the first version wins, so the last goes back first.
  const UndoEntry* config = nullptr;
  for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
    FileStatus moved;
    if (e->kind == UndoEntry::kMoved && Exists(files, e->undoName, &moved) &&
        moved.kind == FileStatus::Kind::kRegular) {
      // The new name is one the run created, which the restore erases: the file goes back by a name of its own,
      // beside its old one, so that applying the journal once more renames nothing twice.
      const std::string name = StagedNameFor(e->path);
      if (SecondNameOrCopy(files, e->undoName, moved, name) == SecondNameMade::kNone) return kFileWriteFailure;
      counts.madeNames.push_back(name);
      t.ReplaceBySecondName(name, e->path);
      ++counts.restored;
      continue;
    }
    if (e->kind != UndoEntry::kKept || !Exists(files, e->undoName)) continue;
    if (e->path == kConfigFileName) {
      config = &*e;
      continue;
    }
    t.ReplaceBySecondName(e->undoName, e->path);
    ++counts.restored;
  }
  std::set<std::string> created;
  for (const UndoEntry& e : entries)
    if (e.kind == UndoEntry::kCreated || e.kind == UndoEntry::kCreatedDirectory) created.insert(e.path);
  for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
    FileStatus st;
    if (e->kind != UndoEntry::kCreated || !Exists(files, e->path, &st) || st.kind == FileStatus::Kind::kDirectory)
      continue;
    t.Erase(e->path);
    ++counts.erased;
  }
  for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
    FileStatus st;
    if (e->kind != UndoEntry::kCreatedDirectory || !Exists(files, e->path, &st) ||
        st.kind != FileStatus::Kind::kDirectory)
      continue;
    const bool alsoRemoved =
        std::any_of(removed.begin(), removed.end(), [&](const UndoEntry* r) { return r->path == e->path; });
    if (alsoRemoved) continue;
    if (!HoldsOnlyCreated(files, e->path, created)) {
      counts.leftDirectories.push_back(e->path);
      created.erase(e->path);  // it stays, so the directory above it stays too
      continue;
    }
    t.RemoveDirectory(e->path);
    ++counts.directoriesRemoved;
  }
  if (config) {
    t.ReplaceBySecondName(config->undoName, config->path);
    ++counts.restored;
  }
  // The journal names the revision it leaves and the one it brings back, and kelvor.dat before and after.
  std::string now, before;
  if (ReadFileBytes(files, kConfigFileName, now) == kFileOk &&
      (!config || ReadFileBytes(files, config->undoName, before) == kFileOk)) {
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

void UndoRestoreStaging(FileSystem& files, Transaction& t, const RestoreCounts& counts) {
  // Out of the directories the restore made again before those go.
  for (const std::string& name : counts.madeNames) files.Erase(name);
  t.DiscardLeavingStagedFiles();
  for (const auto& [dir, times] : counts.parentTimes)
    files.SetTimes(dir, times.accessed, times.accessedNs, times.modified, times.modifiedNs);
}

uint16_t FinishRestore(FileSystem& files, const UndoManifest& manifest) {
  for (const UndoEntry& e : manifest.entries)
    if (e.kind == UndoEntry::kDirectoryTimes || e.kind == UndoEntry::kRemovedDirectory) SetTimes(files, e);
  const uint16_t code = RemoveUndoArea(files, manifest);
  // Removing the area changed the directories that held it.
  std::set<std::string> holders{"."};
  for (const UndoEntry& e : manifest.entries)
    if (e.kind == UndoEntry::kPlace) holders.insert(DirectoryOf(e.path));
  for (const UndoEntry& e : manifest.entries)
    if (e.kind == UndoEntry::kDirectoryTimes && holders.count(e.path) > 0) SetTimes(files, e);
  return code;
}

uint16_t RemoveUndoArea(FileSystem& files, const UndoManifest& manifest) {
  std::vector<std::string> areas;
  for (const UndoEntry& e : manifest.entries)
    if (e.kind == UndoEntry::kPlace) areas.push_back(e.path);
  areas.push_back(kUndoDirectory);
  // The manifest goes first and durably: an area without one is never taken for an undo.
  for (const char* name : {kUndoManifest, kUndoManifestRestoring})
    if (const int err = files.Erase(name); err != 0 && err != ENOENT && err != ENOTDIR)
      return NoteFileFailureCode("erase", name, err);
  if (Exists(files, kUndoDirectory))
    if (const uint16_t code = SyncPath(files, kUndoDirectory); code != kFileOk) return code;
  // Everything in the areas is the undo's own: second names, copies, the staged manifest of a cut run.
  std::set<std::string> holders;
  for (const std::string& area : areas) {
    std::vector<ListedEntry> entries;
    if (const int err = files.List(area, entries); err != 0) {
      if (err == ENOENT) continue;
      return NoteFileFailureCode("list", area, err);
    }
    for (const ListedEntry& entry : entries)
      if (const int err = files.Erase(area + "/" + entry.name); err != 0 && err != ENOENT)
        return NoteFileFailureCode("erase", area + "/" + entry.name, err);
    if (const int err = files.RemoveDirectory(area); err != 0 && err != ENOENT)
      return NoteFileFailureCode("remove directory", area, err);
    holders.insert(DirectoryOf(area));
  }
  for (const std::string& dir : holders)
    if (const uint16_t code = SyncPath(files, dir); code != kFileOk) return code;
  return kFileOk;
}

}  // namespace kelvor
