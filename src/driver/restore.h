// --restore and --discard-undo: what they do to the installation and its undo area (lib/undo.h). The driver
// (updater.cpp) takes the lock, tests the board, completes a journal an earlier run left, and prints.
//
// A restore is one journalled commit, like a step's: the manifest is renamed to manifest.restoring (so that a cut
// restore is known and only --restore goes on), every kept file is renamed back over what stands at its name (the
// first version kept wins), what the runs created is erased and their directories removed, and kelvor.dat comes
// back last. Directories the runs removed are made again before the journal. Once the journal is applied the
// directories get their times back, the undo area is removed, and the times of the directories its removal changed
// are set once more. Run again after a cut, it finds what is already back and goes on from there.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lib/undo.h"

namespace kelvor {

class FileSystem;
class Transaction;

struct RestoreCounts {
  uint64_t restored = 0, erased = 0, directoriesRemoved = 0, directoriesMade = 0;
  std::vector<std::string> leftDirectories;  // made by a run, but holding files no run created: they stay
  std::vector<std::string> outside;          // named by the manifest, but not in this installation: left alone
  // The times of the directories that received a directory the restore made again, read before it did: a restore
  // stopped before its journal gives them back (UndoRestoreStaging).
  std::map<std::string, UndoTimes> parentTimes;
  // The names the restore gave files moved by a run, beside where they go back: a stopped restore removes them.
  std::vector<std::string> madeNames;
};

// The manifest without the entries whose path (or undo name) `ours` does not find in this installation: the
// manifest of a copied board still names the original's files outside its own tree, and nothing is done to them.
// Those are listed in counts.outside.
UndoManifest OursOnly(const UndoManifest& manifest, const std::function<bool(const std::string& path)>& ours,
                      RestoreCounts& counts);

// Stages the restore's operations in `t` (and makes the removed directories again). A file error code (0 ok), the
// failure noted.
uint16_t StageRestore(FileSystem& files, Transaction& t, const UndoManifest& manifest, RestoreCounts& counts);

// A restore stopped before its journal: what StageRestore made goes, and the directories it changed get their times
// back. The staged files are the undo's own second names and its manifest, and stay.
void UndoRestoreStaging(FileSystem& files, Transaction& t, const RestoreCounts& counts);

// After the restore's commit: the directories' times, then the undo area is removed. A file error code (0 ok).
uint16_t FinishRestore(FileSystem& files, const UndoManifest& manifest);

// Removes the undo area: the manifest first (so that nothing half removed is ever taken for an undo), then every
// second name and copy, the places on other file systems, kelvor.undo. A file error code (0 ok), the failure noted.
uint16_t RemoveUndoArea(FileSystem& files, const UndoManifest& manifest);

}  // namespace kelvor
