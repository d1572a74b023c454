// The undo area (kelvor.undo beside kelvor.dat): every file of the installation a run replaces or erases keeps its
// old inode there under a second name, and the manifest records it together with what the runs created, the
// directories they removed and the times of the directories whose entries they changed, so that --restore can put
// the installation back as it was before the first run. The manifest is staged and renamed in by each rung's
// journalled commit, like every other file: a cut run leaves an undo of exactly what its commits applied. Its bytes
// are described in docs/undo.md.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "lib/journal.h"
#include "lib/transaction.h"

namespace kelvor {

class FileSystem;
class Transaction;
struct PlanItem;
struct FileStatus;

inline constexpr const char* kUndoDirectory = "kelvor.undo";
inline constexpr const char* kUndoManifest = "kelvor.undo/manifest";
// The manifest of a restore that has begun: its journal renamed the manifest to this name.
inline constexpr const char* kUndoManifestRestoring = "kelvor.undo/manifest.restoring";
// The undo area of a file system other than kelvor.undo's, in a directory of the run's own on it.
inline constexpr const char* kUndoPlaceName = ".kelvor-undo";

struct UndoTimes {
  int64_t accessed = 0, accessedNs = 0, modified = 0, modifiedNs = 0;
  bool operator==(const UndoTimes&) const = default;
};

struct UndoEntry {
  enum Kind : uint8_t {
    kKept = 1,              // path stood with the file now at undoName (a second name, or a copy)
    kCreated = 2,           // path did not exist: a restore erases it
    kCreatedDirectory = 3,  // the directory did not exist: a restore removes it
    kRemovedDirectory = 4,  // the directory was removed: a restore makes it again with mode, owner, group, times
    kDirectoryTimes = 5,    // the times of a directory before a run changed its entries
    kPlace = 6,             // a directory holding second names on another file system (path), made by the run
    kMoved = 7,             // path stood with the file the run gave the new name undoName (in the installation)
  };
  Kind kind = kKept;
  std::string path;
  std::string undoName;                     // kKept, kMoved
  int64_t size = 0;                         // kKept, kMoved: the file's size
  uint32_t mode = 0, owner = 0, group = 0;  // kRemovedDirectory
  UndoTimes times;                          // kRemovedDirectory, kDirectoryTimes
  // Not stored: the run that kept the file found no other name of it, so the undo alone holds its bytes (SizeOf
  // needs no look-up).
  bool heldAlone = false;
};

struct UndoManifest {
  std::string revision;  // what kelvor.dat held when the undo began
  uint32_t nextNumber = 1;
  std::vector<UndoEntry> entries;
};

std::string EncodeUndoManifest(const UndoManifest& manifest);
// False for bytes that are no complete manifest.
bool DecodeUndoManifest(const std::string& in, UndoManifest& manifest);

// What is found of an undo area.
enum class UndoState : uint8_t {
  kNone,        // no manifest (an undo directory without one holds nothing a restore could use)
  kPresent,     // a manifest
  kRestoring,   // a restore has begun: only --restore may go on
  kUnreadable,  // a manifest that cannot be read or is damaged (noted)
};
UndoState ReadUndoManifest(FileSystem& files, UndoManifest& manifest);

// What the undo holds: the files kept, and their bytes.
struct UndoSize {
  uint64_t bytes = 0, files = 0;
};
UndoSize SizeOf(const UndoManifest& manifest);
// The same, with the bytes of only the files the undo alone holds (what removing it frees): a kept file whose
// inode has another name still (a theme file moved under a second name) costs nothing.
UndoSize SizeOf(FileSystem& files, const UndoManifest& manifest);

// The undo a run keeps, handed to its rungs' transactions.
class Undo {
 public:
  explicit Undo(FileSystem& files) : files_(files) {}

  // Reads the manifest an earlier run left; without one the undo begins at `revision`.
  UndoState Load(const std::string& revision);
  // The manifest as committed; between Keep() and Committed() with the entries the rung's commit adds.
  const UndoManifest& Manifest() const { return manifest_; }
  FileSystem& Files() const { return files_; }
  // True once the manifest records the path (kept, created, made or removed), or the current Keep() does.
  bool Records(const std::string& path) const { return recorded_.count(path) > 0; }

  // The times of a directory the rung is about to change the entries of, read before it does (once: the first
  // run's reading wins).
  void NoteDirectory(const std::string& dir);

  // Called once the rung's plan is known, before it makes anything: the directories it will make that are not there
  // yet, and the times noted so far, join the manifest at once (written durably in place). A run killed while it
  // stages leaves those directories behind; the next run finds them already there, and without this record would
  // take them, and what it copies into them, for the board's own. A file error code (0 ok), the failure noted.
  // The rung is not committed after all, and the run lives on to say so: the manifest is put back as it was before
  // Foresee() (or removed with the area, when there was none), the rung's transaction is discarded, and the
  // directories get back the times Foresee() recorded, so that the installation is as the last completed rung left
  // it and a later run reads the same times.
  // When it cannot be written, the rung goes on without it (its commit, which needs the area too, then names why).
  void Foresee(Transaction& t, const std::vector<PlanItem>& items);
  void Withdraw(Transaction& t);
  // Called just before the rung's commit: every file its operations replace or erase for the first time gets a
  // second name in the undo area (a copy where the file system gives none), recorded as a file the rung placed so
  // that the commit makes it durable and a discarded rung removes it; every new file and directory is recorded, and
  // the manifest is staged into the same commit. A file error code (0 ok), the failure noted.
  uint16_t Keep(Transaction& t);
  // The commit's journal was applied: what Keep() staged is the undo now.
  void Committed();

 private:
  // The directory for second names of `path` on the file system `device`: kelvor.undo for its own, else a place
  // made in the file's directory (or the nearest one above it that the rung does not remove). Empty when none can
  // be made (noted).
  std::string PlaceFor(Transaction& t, const std::string& path, uint64_t device, const std::set<std::string>& removed);
  // kelvor.undo, made by the rung when it is not there: looked up once per Keep().
  bool OwnPlace(Transaction& t);
  uint16_t KeepFile(Transaction& t, const std::string& path, const FileStatus& st,
                    const std::set<std::string>& removed);
  // A second name (or copy) of the file at path, with status st, made for `kept`, which becomes a kKept entry of it.
  uint16_t MakeSecondName(Transaction& t, const std::string& path, const FileStatus& st,
                          const std::set<std::string>& removed, UndoEntry& kept);
  // The rung erases path after giving it the new name `name` in the installation: recorded as moved there, and
  // true. False for a new name in the undo area, which is no name of the installation's.
  bool KeepMoved(const std::string& path, const Transaction::SecondName& name);
  // The rung replaces or erases path, the new name of a file an earlier rung moved: that file is kept under a name
  // of the undo's after all, and its entry changes from moved to kept.
  uint16_t KeepWhatMovedTo(Transaction& t, const std::string& path, const std::set<std::string>& removed);
  void Record(UndoEntry entry);
  // Drops the entries added since the last commit (a rung that was not committed) and what they recorded.
  void DropPending();
  // Drops what a rung that was not committed added, then adds the noted directory times first.
  void BeginNext();
  // The manifest with the entries added since the last commit: only those are encoded, the committed ones are
  // kept encoded.
  std::string EncodePending();
  // True when a directory above path is one the runs made: nothing in it was the board's.
  bool InCreatedDirectory(const std::string& path) const;

  FileSystem& files_;
  // The committed entries [0, committed_), then those the current Keep() or Foresee() adds.
  UndoManifest manifest_;
  size_t committed_ = 0;
  uint32_t committedNumber_ = 1;
  // The manifest's bytes up to the end of the committed entries and their checksum, and the added entries' bytes as
  // last encoded.
  std::string head_, pendingEncoded_;
  uint64_t headSum_ = 0;
  // The committed part encoded again, when the rung changed a committed entry (KeepWhatMovedTo).
  std::string pendingHead_;
  uint64_t pendingHeadSum_ = 0;
  std::unordered_map<std::string, size_t> movedTo_;      // the new name of each moved file: its entry
  std::vector<std::pair<size_t, UndoEntry>> rewritten_;  // entries the current Keep() changed, as they were
  std::unordered_set<std::string> recorded_;             // the paths the entries record
  std::set<std::string, std::less<>> createdDirs_;       // directories the runs made, recorded or about to be
  std::map<std::string, UndoTimes> noted_;               // directory times read before the rung changed them
  std::set<std::string> timed_;                          // directories whose times the manifest holds
  std::map<uint64_t, std::string> places_;               // the directory for second names on each file system
  uint64_t ownDevice_ = 0;
  bool haveOwnDevice_ = false;
  // What Foresee() wrote ahead of the rung's commit, and the manifest before it (none: hadManifest_ false).
  bool foreseen_ = false, hadManifest_ = false;
  size_t beforeCount_ = 0;
  uint32_t foreseenNumber_ = 1;
  std::map<std::string, UndoTimes> foreseenTimes_;
  bool ownPlaceReady_ = false;  // kelvor.undo is there or staged by the current Keep()
};

// Gives the file at `path` (status `st`) the second name `name` (a name a cut run left there goes first), or, where
// the file system gives none, copies it there with its owner (as far as the process may), mode and times. kNone when
// neither could be done (noted).
enum class SecondNameMade : uint8_t { kLink, kCopy, kNone };
SecondNameMade SecondNameOrCopy(FileSystem& files, const std::string& path, const FileStatus& st,
                                const std::string& name);

// Notes the times of every directory whose entries the rung planned as `items` changes (lib/plan.h), and of the
// installation directory, before the rung writes anything.
void NoteDirectoriesOf(Undo& undo, const std::vector<PlanItem>& items);

}  // namespace kelvor
