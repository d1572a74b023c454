// Staged changes of one rung. Conversions never overwrite a file: they write its new content beside it and record
// the renames and erases they want; the driver then commits the rung (see docs/durability.md, and journal.h):
//   0. every operation is tested (ApplyTest): one that could not be applied stops the rung before any journal;
//   1. every staged file is made durable (fsync), and so are the directories that received new entries;
//   2. a journal listing the operations (and the stamp) is written beside kelvor.dat and made durable;
//   3. the operations are applied, the directories they touched are made durable;
//   4. the journal is removed.
// A run that finds a complete journal at start-up applies it again (each operation is idempotent); a torn journal
// is recognised by its checksum and ignored, since nothing was applied before it was durable.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/file_owner.h"
#include "lib/file_system.h"
#include "lib/journal.h"

namespace kelvor {

class FileSystem;
struct FileStatus;

// A target staged more than once within a rung (two themes sharing one directory, two bases naming one file) ends
// with its last staging: each Replace() or Placed() supersedes what the rung staged for the same name before (the
// earlier staged file is removed, its operation dropped), and a staged name that is cleared for a new file drops
// the operation that named it. So the commit gives what writing the files one after the other would have given, and
// no operation ever names a staged file that is gone.
class Transaction {
 public:
  // The rung's changes are staged and committed on `files`.
  explicit Transaction(FileSystem& files) : files_(files) {}
  FileSystem& Files() const { return files_; }

  // At commit, `staged` is renamed over `target` (one rename, so `target` is never missing). targetVerified: the
  // caller has just found CanReplaceOrErase(target) true.
  void Replace(const std::string& staged, const std::string& target, bool targetVerified = false);
  // Replace() for a staged file that is a second name of an old file (LinkFileAsCopy), the target found
  // replaceable. Should the rung write bytes into it after all, it says so with MustBeDurable(staged).
  void ReplaceBySecondName(const std::string& staged, const std::string& target);
  // At commit, the file is erased (a missing file is fine). tested: the caller has just found with ApplyTest that
  // the commit can erase it.
  void Erase(const std::string& path, bool tested = false);
  // At commit, the (empty) directory is removed.
  void RemoveDirectory(const std::string& path);
  // A file or directory the rung created directly (not replacing anything) that must be durable before commit.
  void MustBeDurable(const std::string& path);
  // True when the file's directory was created by this rung (CreateDirectory): nothing of the installation was
  // there before the rung, so a new file may take its final name at once (see Placed).
  bool InNewDirectory(const std::string& path) const;
  // The owner a new file at `path` is given (OwnerForNewFile), known without a look-up where its directory is one
  // the rung created and nothing stands at the name: the directory's owner and group as it was made. Else what
  // OwnerForNewFile finds.
  NewFileOwner OwnerForNewFileAt(const std::string& path) const;
  // A second name of an old file (LinkFileAsCopy) the rung created under its final name in a directory it created:
  // nothing is renamed for it at the commit; its entry is made durable with the staged files, and it is removed
  // again if the rung is discarded. Should the rung write bytes into it after all, it says so with MustBeDurable.
  void Placed(const std::string& path);
  // Creates the directory and any missing parents (as CreateDirPath does). The directories it created are made
  // durable at commit, and removed again if the rung is discarded. True when the directory exists afterwards.
  bool CreateDirectory(const std::string& path);

  // What the rung found at a target it stages a file for (lookup: 0, or the errno of the look-up), links not
  // followed, so that the undo need not look again before the commit (nothing but the rung changes the installation
  // meanwhile, and it replaces a target only at the commit).
  void NoteTarget(const std::string& target, int lookup, const FileStatus& found);
  // False when nothing was noted for `target`.
  bool NotedTarget(const std::string& target, int& lookup, FileStatus& found) const;
  // The rung gave the old file `source` a second name, `staged`, that the commit renames to `target` (or that is
  // `target` itself, placed): the undo then needs no name of its own for `source` when the rung erases it. The
  // record goes when anything else is staged, placed or written under that name (ClaimStagedName, Replace,
  // Placed, MustBeDurable), so that while it stands the name holds the old file as it was.
  struct SecondName {
    std::string target;
    int64_t size = 0;  // the source's
    // The staged name; a theme file placed in a directory the rung made is its target already, and holds no copy
    // of that path (a theme rung gives thousands of them).
    const std::string& Staged() const { return stagedElsewhere.empty() ? target : stagedElsewhere; }
    std::string stagedElsewhere;  // empty: the target itself
  };
  void GaveSecondName(const std::string& source, const std::string& staged, const std::string& target,
                      const FileStatus& sourceStatus);
  // The second name the rung gave `source` when it still stands to become `target` at the commit, else null.
  const SecondName* SecondNameOf(const std::string& source) const;

  // Where the current content of `target` is to be read within this rung: its staged file if one is pending.
  std::string PathFor(const std::string& target) const;
  // A new file is about to be created at `staged`: an operation that named an earlier file there is dropped, and
  // whatever stands at the name is cleared (ClearStagedName), so the name is free for the new staged file.
  void ClaimStagedName(const std::string& staged);

  // A conversion could not read or write a file completely: the rung must stop without committing.
  void MarkIoFailure() { ioFailure_ = true; }
  bool IoFailed() const { return ioFailure_; }

  // The journal written by the commit names this identity; RecoverJournal then applies it only to the kelvor.dat
  // it belongs to. Without one the journal is applied to whatever it finds.
  void SetIdentity(const JournalIdentity& identity) { identity_ = identity; }

  const std::vector<StagedOp>& Ops() const { return ops_; }
  // Room for about `more` operations at once: a rung that knows how many it stages (an erase or a copy per theme
  // file) has them take that room, not a list doubling its buffer, which holds the old and the new one at once.
  void ReserveOps(size_t more) { ops_.reserve(ops_.size() + more); }
  // What the rung created: directories (parents first) and files placed under their final names.
  const std::vector<std::string>& CreatedDirectories() const { return created_; }
  const std::set<std::string>& PlacedFiles() const { return placed_; }
  // A superseded staged file of the rung that the commit erases.
  bool IsLeftStaged(const std::string& path) const { return leftStaged_.count(path) > 0; }
  bool Empty() const { return ops_.empty() && durable_.empty(); }

  // Drops the pending changes and removes the staged files (the targets stay as they were).
  void Discard();
  // Discard() for a rung whose staged files are not its own to remove: a restore's are the undo's second names and
  // its manifest, which must stay when the restore stops before its journal. The directories it made and the files
  // it placed are removed all the same.
  void DiscardLeavingStagedFiles();
  // Makes everything durable and applies it through the journal at journalPath. Returns a file error code (0 ok).
  uint16_t Commit(const std::string& journalPath);
  // The two halves of Commit: make the staged files durable and write the journal (after which the rung is
  // decided), then apply the journal and remove it.
  uint16_t Prepare(const std::string& journalPath);
  uint16_t Apply(const std::string& journalPath);
  // The last Commit (or Prepare) put its journal in place: whatever failed after that, the step is decided and the
  // next run completes it.
  bool Decided() const { return decided_; }

 private:
  FileSystem& files_;
  std::vector<StagedOp> ops_;
  std::vector<std::string> durable_;
  std::vector<std::string> created_;                             // directories made by CreateDirectory, parents first
  std::unordered_map<std::string, NewFileOwner> createdOwners_;  // the owner and group each one was given
  std::set<std::string> placed_;                                 // files created in them under their final names
  std::set<std::string> leftStaged_;  // superseded staged files whose erase failed: the commit erases them
  struct Noted {
    int lookup = 0;
    FileStatus found;
  };
  std::unordered_map<std::string, Noted> noted_;             // NoteTarget()
  std::unordered_map<std::string, SecondName> secondNames_;  // GaveSecondName(), by source
  // The same, the source by staged name: views of the strings of secondNames_ (a rung gives every moved theme file a
  // second name, so they are not held twice).
  std::unordered_map<std::string_view, std::string_view> secondNameAt_;
  void ForgetSecondNameAt(const std::string& name);
  // Index of ops_: the kReplace operation of each target and of each staged file.
  std::unordered_map<std::string, size_t> replaceOf_, stagedAt_;
  // Drops what the rung staged for `target` before, except the file at `keep` (the new staging).
  void Supersede(const std::string& target, const std::string& keep);
  // Drops the operation that named the file at `staged`, if any.
  void ForgetStaged(const std::string& staged);
  void DropOp(size_t index);
  void ForgetDurable(const std::string& path);
  // Drops everything the rung staged and recorded, without touching a file (an I/O failure stays noted).
  void ForgetAll();
  std::optional<JournalIdentity> identity_;
  bool ioFailure_ = false;
  bool journaled_ = false;  // the journal naming ops_ is in place: its staged files must stay
  bool decided_ = false;    // Decided()
};

// The staged name beside a target.
std::string StagedNameFor(const std::string& target);

// False when no commit could replace or erase `path`: it is a directory (a link to one is replaced or erased as the
// link it is), or its name holds a zero byte. A rung must not record a replacement or an erase of it. found, when
// given, receives what the look-up found at `path` (links not followed), or is left as it was when nothing was.
// lookup, when given, receives the look-up's result (0, or its errno).
bool CanReplaceOrErase(FileSystem& files, const std::string& path, FileStatus* found = nullptr, int* lookup = nullptr);

// Why a commit could not apply an operation a rung would record, found before any journal names it: a directory
// where a file is replaced or erased, a file or directory made immutable or append-only (chattr +i, +a), a
// directory the run may not write. The run tests every operation of a rung before it writes the journal, and
// --check makes the same test of the files a step replaces.
struct ApplyRefusal {
  enum class What : uint8_t {
    kNone,
    kBadName,               // "." or "..", or a zero byte: rename, unlink and rmdir act on no such file
    kDirectory,             // a directory where a file is replaced or erased
    kLocked,                // the file (or the directory removed) is immutable or append-only
    kDirectoryLocked,       // the directory whose entry changes is immutable or append-only
    kDirectoryNotWritable,  // the run may not change entries of that directory
    kSticky,                // a sticky directory of another user's holds the entry, and the entry is not the run's
  };
  What what = What::kNone;
  int err = 0;
  std::string path;       // what refuses: the file, or its directory
  const char* flag = "";  // kLocked, kDirectoryLocked: "immutable" or "append-only"
  explicit operator bool() const { return what != What::kNone; }
  // What refuses, in words ("it is immutable", "its directory D cannot be written"); empty for the kinds the error
  // number says enough of.
  std::string Detail() const;
};

// Tests operations one after the other; a directory is looked at once.
class ApplyTest {
 public:
  explicit ApplyTest(FileSystem& files) : files_(files) {}
  // What keeps the commit from applying `op` (nothing: the operation can be applied). targetKnown: the caller has
  // just found the file acted on no directory (CanReplaceOrErase). flagsKnown: the caller has just opened that very
  // file (not through a link) for writing, which a file that is immutable or append-only refuses.
  ApplyRefusal Refusal(const StagedOp& op, bool targetKnown = false, bool flagsKnown = false);
  // Refusal(), with the failure noted for the stop's stderr line (the operation, the file, the reason). True when
  // refused.
  bool Refuses(const StagedOp& op, bool targetKnown = false);

 private:
  ApplyRefusal DirectoryRefusal(const std::string& dir);
  ApplyRefusal StickyRefusal(const std::string& path);
  FileSystem& files_;
  std::unordered_map<std::string, ApplyRefusal> dirs_;
  std::unordered_map<std::string, FileStatus> sticky_;  // the sticky directories of other users, looked at once
  // Whether the process overrides file permissions, asked at the first sticky test: nothing changes the rights a
  // test acts with while it runs.
  std::optional<bool> overrides_;
};

// Removes what an earlier run may have left at a staged name (a file, a link, a FIFO), so that the staged file is
// created in its directory itself and never through a link. A directory there stays; creating the file then fails.
// A rung that is about to create a file there first drops what it staged under the name (ClaimStagedName does both).
void ClearStagedName(FileSystem& files, const std::string& staged);

}  // namespace kelvor
