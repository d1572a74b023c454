// What --check shows of the plan: for each step, the files it rewrites, creates and copies, the second names it
// gives, the directories it makes, the files it erases and the directories it removes, with the sizes the plan gives
// (the very items the run's free-space test reads, never worked out again); the room each step needs; and what the
// undo area keeps. The lines and their forms are those docs/kelvor-upgrade.1 describes. Only reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "driver/free_space.h"
#include "lib/file_system.h"
#include "lib/plan.h"
#include "lib/undo.h"

namespace kelvor {

class PlanReport {
 public:
  // `systemPath`: the installation root, which the paths shown are relative to. `verbose`: every file on a line of
  // its own; otherwise the lastread, scan, list index and theme files (and the directories) of one directory are
  // summed on one line.
  PlanReport(std::string systemPath, bool verbose) : root_(std::move(systemPath)), verbose_(verbose) {}

  // The lines of the items of a rung's steps, in the order the steps give them, each indented by two spaces. A
  // file the rung writes twice (a theme's prompts.txt, copied and then reduced) is shown as it is last written.
  // `stamp`: the revision the rung stamps into kelvor.dat.
  std::vector<std::string> Items(const PlanItems& items, std::string_view stamp) const;

  // The line of the room the step needs on one file system (what it stages, with what the steps before it add).
  static std::string Room(const FileSystemRoom& need);

  // The path as the lines show it: relative to the installation root when it lies below it.
  std::string Shown(const std::string& path) const;

 private:
  std::string root_;
  bool verbose_;
};

// What the undo area holds after a run: what earlier runs kept (`already`), and the files the rungs a run commits
// keep for the first time (the first `count` of `kept`, the free-space estimate's list of them), counted as the
// run's closing line counts them: every kept and every moved file, and the bytes of the kept files only the undo
// will hold (looked up: a file that has another name costs the undo nothing).
struct UndoPlace {
  std::string place;       // kelvor.undo, or a .kelvor-undo directory on another file system
  std::string fileSystem;  // the file system's name
  uint64_t device = 0;
  uint64_t files = 0, bytes = 0;
};
struct UndoAccount {
  UndoSize already;               // what earlier runs kept
  std::vector<UndoPlace> places;  // what the run keeps, by file system
  uint64_t moved = 0;             // theme files the run moves: their new names hold them
  UndoSize Total() const;
};
UndoAccount AccountForUndo(FileSystem& files, const UndoSize& already, const std::vector<StagedSpace::KeptFile>& kept,
                           size_t count);

// The undo's lines: the head line with the total, as the run's closing line says it, and one line per place.
// `revision`: what the undo puts the installation back at. `stopsAt`: the step a run would stop at (empty: none).
std::vector<std::string> UndoLines(const UndoAccount& account, const PlanReport& report, const std::string& revision,
                                   const std::string& stopsAt);

}  // namespace kelvor
