// The undo area (kelvor.undo beside kelvor.dat): every file of the installation a run replaces or erases keeps its
// old inode there under a second name, and the manifest records it together with what the runs created, the
// directories they removed, the times of the directories whose entries they changed, and what each commit left at
// every name it wrote, so that --restore can put the installation back as it was before the first run, and can tell
// what changed since. The manifest is staged and renamed in by each rung's journalled commit, like every other file:
// a cut run leaves an undo of exactly what its commits applied. Before a rung stages anything, the step file records
// what it will make and the times it will change, so that a restore after a killed run removes what that run left.
// The bytes are described in docs/undo.md (lib/undo_manifest.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lib/plan.h"
#include "lib/transaction.h"
#include "lib/undo_committed.h"
#include "lib/undo_manifest.h"

namespace kelvor {

class FileSystem;
class Transaction;
struct FileStatus;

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
  explicit Undo(FileSystem& files) : files_(files), committed_(files) {}

  // The installation's root as the configuration names it (SystemPath, ending with "/"): a path below it is
  // recorded relative to the installation directory, so that the manifest still names it after the installation
  // moved. `inside` tells whether a path lies in one of this installation's directories: only such places are used.
  void Bind(std::string systemPath, std::function<bool(const std::string& path)> inside);
  // Reads the manifest an earlier run left (and the step file of a rung that was killed); without one the undo
  // begins at `revision`.
  UndoState Load(const std::string& revision);
  // The manifest as committed; between Keep() and Committed() with the entries the rung's commit adds. Read whole
  // from the area for the caller (--check, the tests): a run holds no committed entry, and asks the questions below.
  const UndoManifest& Manifest() const;
  // What kelvor.dat held when the undo began, and the manifest's version (1: an earlier version's).
  const std::string& Revision() const { return manifest_.revision; }
  uint8_t Version() const { return manifest_.version; }
  // The entries committed and those the rung in progress adds.
  size_t EntryCount() const { return committed_.Count() + manifest_.entries.size(); }
  // The paths of the undo's places on other file systems, as the entries name them.
  std::vector<std::string> PlacePaths() const { return placePaths_; }
  // True when the undo would put anything back (more than the times of directories and its places).
  bool HoldsAnything() const;
  // What the undo holds: SizeOf() of the whole manifest, read entry by entry.
  UndoSize HeldSize() const;
  FileSystem& Files() const { return files_; }
  // The name the manifest gives `path`: relative to the installation directory when it lies below its root.
  std::string Named(const std::string& path) const;
  // True once the manifest records the path (kept, created, made or removed), or the current rung does.
  bool Records(const std::string& path) const;

  // The times of a directory the rung is about to change the entries of, read before it does (once: the first
  // run's reading wins).
  void NoteDirectory(const std::string& dir);

  // Called once the rung's plan is known, before it makes anything: the step file records, durably, the times noted
  // so far, the directories the rung will make that are not there yet, and every name it will stage or place that
  // is free now; a file of the board's at such a name (left by an older updater) is kept in the undo area now, as
  // the step would erase it. The undo area is made first when there is none. A file error code (0 ok), the failure
  // noted: the rung must not begin, and Withdraw() puts back what was done.
  uint16_t Foresee(const PlanItems& items);
  // The rung is not committed after all, and the run lives on to say so: its transaction is discarded, what
  // Foresee() kept goes back to its name, the step file goes (and the area, when the rung made it), and the
  // directories get back the times Foresee() recorded, so that the installation is as the last completed rung left
  // it and a later run reads the same times.
  void Withdraw(Transaction& t);
  // Called just before the rung's commit: every file its operations replace or erase for the first time gets a
  // second name in the undo area (a copy where the file system gives none), recorded as a file the rung placed so
  // that the commit makes it durable and a discarded rung removes it; every new file and directory is recorded with
  // what the commit leaves at its name, and the manifest is staged into the same commit, which also erases the step
  // file. A file error code (0 ok), the failure noted.
  uint16_t Keep(Transaction& t);
  // The commit's journal was applied: what Keep() staged is the undo now.
  void Committed();

 private:
  // The directory for second names of `path` on the file system `device`: kelvor.undo for its own, else a place
  // made in the file's directory (or the nearest one above it that the rung does not remove): through the rung's
  // transaction when `t` is given, else at once and durably. Empty when none can be made (noted).
  std::string PlaceFor(Transaction* t, const std::string& path, uint64_t device, const std::set<std::string>& removed);
  // Before the rung makes the place `place` through its transaction, the step file names it, durably: a restore or
  // discard after a kill removes it with the second names the killed rung gave there. A file error code.
  uint16_t NamePlaceInStep(const std::string& place);
  uint16_t KeepFile(Transaction& t, const std::string& path, const FileStatus& st, const std::set<std::string>& removed,
                    const FileIdentity& after, uint64_t afterSum);
  // A second name (or copy) of the file at path, with status st, made for `kept`, which becomes a kKept entry of it.
  uint16_t MakeSecondName(Transaction& t, const std::string& path, const FileStatus& st,
                          const std::set<std::string>& removed, UndoEntry& kept);
  // The rung erases path after giving it the new name `name` in the installation: recorded as moved there, and
  // true. False for a new name in the undo area, which is no name of the installation's.
  bool KeepMoved(const std::string& path, const Transaction::SecondName& name, const FileStatus& st);
  // The rung replaces or erases path, the new name of a file an earlier rung moved: that file is kept under a name
  // of the undo's after all, and its entry changes from moved to kept.
  uint16_t KeepWhatMovedTo(Transaction& t, const std::string& path, const std::set<std::string>& removed,
                           const FileIdentity& after);
  // Foresee(): the file of the board's at the staged name `name` goes into the undo area at once.
  bool KeepLeftover(const std::string& name, const FileStatus& st);
  void Record(UndoEntry entry);
  // Foresee() failed: its error code, the failure as noted.
  uint16_t Unforeseen();
  // What the commit leaves at `path` now recorded by a later rung.
  void RecordAfter(const std::string& path, const FileIdentity& after, uint64_t afterSum = 0);
  // Drops the entries added since the last commit (a rung that was not committed) and what they recorded.
  void DropPending();
  // Drops what a rung that was not committed added, then adds the noted directory times first.
  void BeginNext();
  // True when a directory above path is one the runs made: nothing in it was the board's.
  bool InCreatedDirectory(const std::string& path) const;
  // kelvor.undo is there, made with its first manifest when it was not (Foresee() makes it).
  bool AreaReady();
  // The sets of the rung's entry `e`, and of a committed one.
  void IndexEntry(const UndoEntry& e);
  void IndexCommitted(const UndoEntry& e);
  // Every committed entry in order, read from the area, as the rung in progress leaves it.
  void ForEachCommitted(const std::function<void(const UndoEntry& e)>& each) const;

  FileSystem& files_;
  std::string systemPath_;
  std::function<bool(const std::string& path)> inside_;
  // The manifest's head, and the entries the current Keep() or Foresee() adds; the committed entries stay in the
  // area's manifest (CommittedManifest).
  UndoManifest manifest_;
  CommittedManifest committed_;
  uint32_t committedNumber_ = 1;
  // The whole manifest as Manifest() last read it, and whether anything changed since.
  mutable UndoManifest whole_;
  mutable bool wholeRead_ = false;
  std::vector<CommittedManifest::Rewrite> rewritten_;  // committed entries the current Keep() changes
  std::unordered_set<uint64_t> rewrittenAt_;           // their offsets
  std::unordered_set<std::string> recorded_;           // the paths the rung's entries record
  bool holdsAnything_ = false;                         // a committed entry puts something back
  std::vector<std::string> placePaths_;                // the places the committed entries name
  std::set<std::string, std::less<>> createdDirs_;     // directories the runs made, recorded or about to be
  std::map<std::string, UndoTimes> noted_;             // directory times read before the rung changed them
  std::set<std::string> timed_;                        // directories whose times the manifest holds
  std::map<uint64_t, std::string> places_;             // the directory for second names on each file system
  uint64_t ownDevice_ = 0;
  bool haveOwnDevice_ = false;
  // Within one Keep(): kelvor.undo was found a directory, or made, for the first file it keeps; the files after it
  // take their second names there without a look of their own (nothing of the run's changes it meanwhile).
  bool areaReadyInKeep_ = false;
  // The step in progress (Foresee): the names it stages that were free, the board's files it moved into the area
  // (from, to), whether it made the area, and the times it recorded.
  std::vector<std::string> staged_;
  std::vector<std::pair<std::string, std::string>> movedIn_;
  std::vector<std::string> placesMade_;
  UndoManifest step_;                          // what the step file holds, as this rung last wrote it
  std::unordered_set<std::string> runsNames_;  // names a killed rung staged (its step file): the runs' own
  std::vector<UndoEntry> adopted_;             // what a killed rung's step file recorded, taken into the next one
  bool foreseen_ = false, madeArea_ = false;
  std::map<std::string, UndoTimes> foreseenTimes_;
};

// Gives the file at `path` (status `st`) the second name `name` (a name a cut run left there goes first), or, where
// the file system gives none, copies it there with its owner (as far as the process may), mode and times. kNone when
// neither could be done (noted).
enum class SecondNameMade : uint8_t { kLink, kCopy, kNone };
SecondNameMade SecondNameOrCopy(FileSystem& files, const std::string& path, const FileStatus& st,
                                const std::string& name);

// Notes the times of every directory whose entries the rung planned as `items` changes (lib/plan.h), and of the
// installation directory, before the rung writes anything.
void NoteDirectoriesOf(Undo& undo, const PlanItems& items);

// The name a plan item's file is staged under (the target itself where it goes into a directory that is not there
// yet); empty for an item that stages nothing.
std::string StagedNameOf(const PlanItem& item, const std::function<bool(const std::string& dir)>& missing);

}  // namespace kelvor
