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
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/check_mode.h"
#include "driver/ladder.h"
#include "lib/file_system.h"
#include "lib/journal.h"
#include "lib/run.h"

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

// Collects what the rungs stage, one rung after the other, over a projection of the installation: a file an earlier
// rung staged has the size it was staged with when a later rung reads it.
class StagedSpace {
 public:
  // `run` describes the installation at the revision the estimate starts from (its header's).
  explicit StagedSpace(const Run& run);

  const Run& run() const { return run_; }
  FileSystem& Files() const { return run_.files; }
  // The revision the installation is at when the estimate starts: the layout its files have now.
  const std::string& StartRevision() const { return startRevision_; }

  // The size `path` has when the rung runs (what an earlier rung staged for it, else its size now); -1 when no
  // regular file is there.
  int64_t SizeOf(const std::string& path);

  // The rung writes `bytes` beside `target` (under `staged`, by default the staged name beside it), which its
  // commit renames over the target.
  void File(const std::string& target, int64_t bytes, const std::string& staged = {});
  // The nearest existing directory of `dir` (itself included) and its status; `known` is false when it cannot be
  // looked up, `exists` whether `dir` itself is a directory (DirExists). Looked up once per directory: nothing
  // changes the tree while the rungs are estimated.
  struct Place {
    std::string dir;
    bool exists = false;
    bool known = false;
    FileStatus status;
  };
  const Place& PlaceOf(const std::string& dir);

  // A second name of an old file beside `target`: an inode, no blocks.
  void SecondName(const std::string& target);
  // The rung creates the directory.
  void Directory(const std::string& path);
  // The commit erases the file or removes the directory: one operation of the journal.
  void Removal(const std::string& path);
  // The rung writes kelvor.dat's configuration record (it is staged at this size at least).
  void ConfigRecord(size_t bytes);

  // Ends the rung: adds kelvor.dat with its stamp and the journal, and gives what the rung stages on each file
  // system the rung writes to (free space not yet looked up). The projection then holds the files as the rung left
  // them.
  std::vector<FileSystemRoom> EndRung();

 private:
  struct Target {
    uint64_t device;
    int64_t bytes;
  };
  FileSystemRoom& RoomFor(const std::string& path);
  void Entry(const std::string& path);
  void Operation(StagedOp::Kind kind, const std::string& path, const std::string& target);

  const Run& run_;
  std::string startRevision_;
  std::map<std::string, int64_t> projected_;  // sizes the rungs so far staged
  std::map<uint64_t, FileSystemRoom> rooms_;  // of the current rung, by device
  std::map<uint64_t, std::string> names_;     // file system names found so far
  std::map<std::string, Place> places_;       // directories looked up so far
  std::map<std::string, int64_t> sizes_;      // files looked up so far (-1: no regular file)
  std::vector<std::pair<std::string, int64_t>> staged_;  // the current rung's files, by target
  std::vector<StagedOp> ops_;                             // its journal's operations
  std::vector<std::string> directories_;                  // directories it gave new entries
  size_t configBytes_ = 0;
};

// What the rung stages on each file system, estimated on the installation as it is now, with the free space of
// each. Empty when the rung has no estimate.
std::vector<FileSystemRoom> RoomForRung(const Run& run, const Rung& rung);

// The line a run prints when the rung does not fit on `room`'s file system.
std::string NoRoomLine(const FileSystemRoom& room, std::string_view stamp);

// "12.3 MiB", "512 bytes".
std::string HumanBytes(uint64_t bytes);

// For each file system the run writes to, the most any one rung still to run needs free when it starts: what it
// stages, and what the rungs before it add to the installation. `stamp`: the rung that needs the most bytes.
struct RunRoom {
  FileSystemRoom room;
  std::string_view stamp;
};
std::vector<RunRoom> RoomForRun(const Run& run, const Ladder& ladder);

// Adds the free-space findings of the rungs a run would apply to the installation `run` describes (its header's
// revision is the one the run starts from): RoomForRun against the free space. Only reads through run.files.
void CheckFreeSpace(const Run& run, const Ladder& ladder, std::vector<Finding>& findings);

// The estimates of the program's own rungs.
void StagesRung110(StagedSpace& space);        // lastread files, group files, file list indexes
void StagesThemeRecords(StagedSpace& space);   // theme.dat
void StagesScanFiles(StagedSpace& space);      // every base's scan file
void StagesRecordsA39(StagedSpace& space);     // configuration, users, bases, servers, events
void StagesRecordsA40(StagedSpace& space);     // users, configuration
void StagesThemeData(StagedSpace& space);      // the theme tree
void StagesConfigA46(StagedSpace& space);      // configuration, group files
void StagesConfigA47(StagedSpace& space);      // configuration

}  // namespace kelvor
