// --restore: what it does to the installation and its undo area (lib/undo.h). The driver (updater.cpp) takes the
// lock, tests the board, completes a journal an earlier run left, and prints.
//
// A restore gives the installation back exactly as it was before the first run, or changes nothing. Before anything
// is changed it tests every entry of the manifest (and of the step file a killed run left): the path lies in this
// installation, the kept file is still the one the runs kept (inode, size, mode, owner, times), what stands at each
// name is what the commits left there, and what the restore must set (owners, times) it can set. What it cannot give
// back stops it; files the board changed since the upgrade stop it too, unless it is forced.
//
// Then it is one journalled commit, like a step's (its journal is kelvor.undo/restore.jnl): the manifest is renamed
// to manifest.restoring (so that a cut restore is known and only --restore goes on), every kept file is renamed back
// over what stands at its name, what the runs created is erased and their directories removed, and kelvor.dat comes
// back last. Directories the runs removed are made again before the journal. Once the journal is applied the files
// and directories get their times back, the places on other file systems and kelvor.undo are removed, and the
// directories that held them get their times once more. Run again after a cut, it completes the journal and goes on
// from there; the manifest stays until the last place is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/undo_area.h"
#include "lib/undo_manifest.h"

namespace kelvor {

class FileSystem;
class Transaction;

struct RestoreCounts {
  uint64_t restored = 0, erased = 0, directoriesRemoved = 0, directoriesMade = 0;
  std::vector<std::string> leftDirectories;  // made by a run, but holding files no run created: they stay
  // What --force put back over changes since the upgrade: each file, and the new name of a moved one that changed
  // in place (it goes back as it is now).
  struct Forced {
    std::string path, changedAs;
  };
  std::vector<Forced> forced;
  UndoRemoval removal;  // undo directories that stay, holding names the undo did not give
  bool copied = false;  // the installation or its undo area was copied: the files went back under new inodes
};

// Why a restore would not give the installation back exactly, entry by entry ("data/users.dat: ...").
struct RestoreFindings {
  std::vector<std::string> notExact;  // it cannot give these back as they were
  std::vector<std::string> changed;   // files the board changed since the upgrade: their changes would be lost
  bool Refuses(bool force) const { return !notExact.empty() || (!force && !changed.empty()); }
};

class Restore {
 public:
  // `inside`: whether a path lies in one of this installation's directories (the manifest is a file of the
  // board's: nothing outside is touched because it names it).
  Restore(FileSystem& files, const UndoManifest& manifest, std::function<bool(const std::string& path)> inside,
          bool force);

  // Tests every entry: what Findings() then holds.
  void Test();
  const RestoreFindings& Findings() const { return findings_; }
  // Stages the restore's operations in t (and makes the removed directories again). A file error code (0 ok), the
  // failure noted.
  uint16_t Stage(Transaction& t);
  // A restore stopped before its journal: what Stage() made goes, and the directories it changed get their times
  // back. The staged files are the undo's own second names and its manifest, and stay. False when something of it
  // could not be undone (the failure that stopped the restore stays the one noted).
  bool Unstage(Transaction& t);
  // After the restore's commit (or its journal completed by a later --restore): the times, then the undo area. A
  // file error code (0 ok), the failure noted; the manifest stays until the last place of the area is gone.
  uint16_t Finish();
  const RestoreCounts& Counts() const { return counts_; }

 private:
  // What the manifest says of one name: the first version kept (or moved), whether a run created it, and what the
  // last commit left there.
  struct Name {
    const UndoEntry* kept = nullptr;
    bool created = false;
    bool inStep = false;  // recorded by the step file of a rung that was not committed
    FileIdentity after;
    bool haveAfter = false;
    uint64_t afterSum = 0;  // kelvor.dat's
  };
  // The file at `path` is what the last commit left there.
  bool Unchanged(const std::string& path, const Name& n) const;
  void Collect(const std::vector<UndoEntry>& entries, bool inStep);
  // A file's path (or a directory's, `directory`) lies in this installation, parent by parent.
  bool InsideInstallation(const std::string& path, bool directory = false) const;
  bool InPlace(const std::string& undoName) const;
  // Whether the process may set what a restore gives back to a file of `owner`.
  bool MaySetTimesOf(uint32_t owner) const;
  void TestKept(const std::string& path, const Name& name);
  void TestMoved(const std::string& path, const Name& name);
  // The file at `path` matches the old file `kept` recorded (by its inode too, unless the installation was copied, or
  // `path` is kelvor.dat, which a restore may give back with the paths a sysop corrected).
  bool HoldsKept(const std::string& path, const UndoEntry& kept, FileStatus* found = nullptr) const;
  // kelvor.dat as it goes back: its kept bytes, with the installation's paths as they are now where a sysop
  // corrected them since. False when the kept file itself goes back.
  bool CorrectedConfig(const UndoEntry& kept, std::string& bytes) const;
  bool HoldsOnlyWhatGoes(const std::string& dir) const;

  FileSystem& files_;
  const UndoManifest& manifest_;
  UndoManifest step_;  // what a killed rung's step file recorded
  std::function<bool(const std::string& path)> inside_;
  // What inside_ said of the nearest existing directory of each directory the test looked at: the kept files of one
  // directory ask once, not once each (a look-up of every component of the path). Nothing of the installation
  // changes while the test runs.
  mutable std::unordered_map<std::string, bool> insideDirs_;
  bool force_ = false;
  bool byInode_ = false;  // the installation directory is the one the undo began in
  std::vector<std::string> places_;
  std::vector<std::string> order_;  // the names, in the order the manifest first records them
  std::map<std::string, Name> names_;
  std::map<std::string, bool> goes_;  // files and directories the restore erases or removes
  std::set<std::string> movedHere_;   // the new names of moved files
  RestoreFindings findings_;
  RestoreCounts counts_;
  // Staged: the directories made again (parents first) and the times of those that received them; the names given
  // to moved files beside where they go back.
  std::vector<std::string> madeNames_;
  std::map<std::string, UndoTimes> parentTimes_;
};

// Removes the undo area (--discard-undo, --no-undo): the manifest becomes manifest.discarding first, so that a cut
// removal is completed by the next one, then every place on another file system, then kelvor.undo. Only the undo's
// own directories (PlacesOf) and names are removed. `state`: what was read of the area. A file error code (0 ok).
uint16_t DiscardUndoArea(FileSystem& files, UndoState state, const UndoManifest& manifest,
                         const std::function<bool(const std::string& path)>& inside, UndoRemoval& removal);

}  // namespace kelvor
