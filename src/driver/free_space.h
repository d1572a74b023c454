// The free-space test of a run and of the check: what a rung stages at once on each file system it writes to,
// computed from the record counts and formats of the installation (not guessed), against what statvfs says is
// available to the process.
//
// What a rung stages at once: every file it writes beside its target (all of them exist together until the commit
// renames them over their targets), kelvor.dat with its stamp, the journal, the directories it creates and the
// second names it gives old files (an inode each, no blocks). Every file is rounded up to whole blocks of its file
// system, and every directory that receives new entries counts one block more. The figure is an upper bound.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "driver/ladder.h"
#include "lib/file_system.h"
#include "lib/journal.h"
#include "lib/plan.h"
#include "lib/run.h"
#include "lib/undo.h"

namespace kelvor {

// What a rung needs on one file system, and what is free there.
struct FileSystemRoom {
  uint64_t device = 0;
  std::string name;  // its mount point, or else a directory on it
  uint64_t blockSize = 0;
  uint64_t bytes = 0;  // whole blocks
  uint64_t files = 0;  // inodes
  // What the installation holds more once the rung is committed (its new files less the blocks of the files they
  // replace; nothing is taken off for the files it erases).
  int64_t grownBytes = 0, grownFiles = 0;
  bool spaceKnown = false;
  uint64_t bytesFree = 0, filesFree = 0;  // what statvfs gives the process

  bool Fits() const { return !spaceKnown || (bytes <= bytesFree && files <= filesFree); }
};

// Sums what a rung stages at once on each file system, from the items of its plan (lib/plan.h): every file written
// beside its target, every second name, every directory made, and the journal naming every operation.
class StagedSpace {
 public:
  explicit StagedSpace(FileSystem& files) : files_(files) {}

  // The run keeps an undo (lib/undo.h): an old file a rung replaces or erases for the first time stays in the undo
  // area instead of being freed (a copy of it where its file system gives no second names), and every commit
  // stages the manifest. `undo`: what earlier runs kept (null: nothing yet).
  void KeepUndo(const Undo* undo);

  // What the rung whose plan is `items` stages on each file system it writes to, with what is free there.
  std::vector<FileSystemRoom> Rung(const PlanItems& items);

  // The size of an erased file, which its plan does not give.
  static constexpr int64_t kSizeUnknown = -2;
  // A file the undo keeps for the first time, in the order the rungs estimated so far keep them.
  struct KeptFile {
    std::string path;
    int64_t before = kSizeUnknown;  // its size, as the plan gives it
    bool moved = false;             // the rung erases it after giving it a new name, which holds it for the undo
    bool copied = false;            // its file system gives no second names: the undo holds a copy of it
    uint64_t device = 0;            // not moved: its file system, and that one's name as its room has it
    std::string fileSystem;
  };
  // The check, which estimates every rung with one StagedSpace, lists what the undo keeps (KeptFiles()); a file an
  // earlier rung created is then no file the undo keeps when a later one replaces it (the undo records it as
  // created). A run estimates one rung at a time and lists nothing.
  void ListKept() { listKept_ = true; }
  const std::vector<KeptFile>& KeptFiles() const { return keptFiles_; }

 private:
  // The nearest existing directory of `dir` (itself included) and its status; `known` is false when it cannot be
  // looked up. Looked up once per directory: nothing changes the tree while the rungs are estimated.
  struct Place {
    std::string dir;
    bool known = false;
    FileStatus status;
    long maxLinks = 0;  // FileSystem::MaxLinks of dir, 0 until it is first needed
  };
  Place& PlaceOf(const std::string& dir);
  FileSystemRoom& RoomFor(const std::string& path);
  // A directory receiving its first new entry of the rung may grow by a block.
  void Entry(const std::string& path);
  void File(const std::string& target, int64_t bytes, int64_t before, const std::string& staged);
  void SecondName(const std::string& target, int64_t before);
  void Directory(const std::string& path);
  void Operation(const std::string& path, const std::string& target);
  // The undo keeps the old file at `path` (of `before` bytes; -1: there is none, kSizeUnknown: there is one) for
  // the first time: true, counted. moved: the rung erases it after giving it a new name, which holds it for the
  // undo (no second name of the undo's).
  bool Kept(const std::string& path, int64_t before, bool moved = false);

  FileSystem& files_;
  bool keepUndo_ = false;
  const Undo* undo_ = nullptr;
  std::unordered_set<std::string> kept_;  // what the undo keeps of the rungs estimated so far
  // The file systems other than kelvor.dat's that hold a place of the undo's (.kelvor-undo), or get one from the
  // rungs estimated so far: the first file kept there makes it, a directory.
  std::unordered_set<uint64_t> undoPlaces_;
  uint64_t ownDevice_ = 0;
  bool placesKnown_ = false;
  std::unordered_set<std::string> created_;  // what they create (ListKept())
  bool listKept_ = false;
  std::vector<KeptFile> keptFiles_;
  uint64_t undoEntries_ = 0;
  std::map<uint64_t, FileSystemRoom> rooms_;       // of the current rung, by device
  std::map<uint64_t, std::string> names_;          // file system names found so far
  std::unordered_map<std::string, Place> places_;  // directories looked up so far
  size_t ops_ = 0, opBytes_ = 0;                   // the current rung's journal: its operations and their bytes
  std::vector<std::string> directories_;           // directories it gave new entries
};

// The rung's plan on the installation `run` describes now: its precondition's items (what it reads before the
// free-space test), then its steps' items, ending with the stamp of kelvor.dat.
struct RungPlan {
  PlanItems precondition, steps;
  // What each step's plan handed over to its conversion, by the step's place in the rung (null: nothing).
  std::vector<std::unique_ptr<WorkedOut>> workedOut;
};
RungPlan PlanRung(Planner& planner, const Rung& rung);

// What the rung stages on each file system, estimated on the installation as it is now, with the free space of
// each.
// `plan`, when given, receives the rung's plan, the run's own (Planner::ForTheRun), with what its steps hand over to
// their conversions; `undo`: the undo the run keeps (null: none).
std::vector<FileSystemRoom> RoomForRung(const Run& run, const Rung& rung, RungPlan* plan = nullptr,
                                        const Undo* undo = nullptr);

// The line a run prints when the rung does not fit on `room`'s file system. `undoHolds`: the bytes the undo area of
// the run holds (0: none, or no undo kept).
std::string NoRoomLine(const FileSystemRoom& room, std::string_view stamp, uint64_t undoHolds = 0);

// "12.3 MiB", "512 bytes"; "1 file", "3 files". What a step needs is shown rounded up, what is free rounded down.
enum class Rounding : uint8_t { kNearest, kUp, kDown };
std::string HumanBytes(uint64_t bytes, Rounding rounding = Rounding::kNearest);
std::string FilesText(uint64_t files);

// For each file system the run writes to, the most any one rung still to run needs free when it starts: what it
// stages, and what the rungs before it add to the installation. `stamp`: the rung that needs the most bytes.
struct RunRoom {
  FileSystemRoom room;
  std::string_view stamp;
};

std::vector<RunRoom> RoomForRun(const Run& run, const Ladder& ladder, const Undo* undo = nullptr, bool keepUndo = true);

// The rooms of the run, rung by rung: each rung's own need on each file system, with what the rungs before it add
// to the installation there.
class RunSpace {
 public:
  explicit RunSpace(FileSystem& files) : space_(files) {}
  void KeepUndo(const Undo* undo) { space_.KeepUndo(undo); }
  // The rung's rooms, each needing what the rung stages plus what the rungs before it grew the file system by.
  std::vector<FileSystemRoom> Rung(const PlanItems& items, std::string_view stamp);
  const std::vector<RunRoom>& Most() const { return most_; }
  StagedSpace& Staged() { return space_; }

 private:
  StagedSpace space_;
  std::map<uint64_t, std::pair<int64_t, int64_t>> grown_;  // what the rungs so far add, by device
  std::vector<RunRoom> most_;
};

}  // namespace kelvor
