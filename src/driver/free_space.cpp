#include "driver/free_space.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <unordered_set>

#include "lib/config_header.h"
#include "lib/file_errors.h"
#include "lib/journal.h"
#include "lib/paths.h"
#include "lib/record_io.h"
#include "lib/transaction.h"

namespace kelvor {
namespace {

// Rounds up to whole blocks: 5000 bytes in blocks of 4096 give 8192, and 0 stays 0. A block size
// of 0 means it is not known, and the bytes then pass unrounded instead of dividing by zero.
uint64_t WholeBlocks(uint64_t bytes, uint64_t blockSize) {
  return blockSize == 0 ? bytes : (bytes + blockSize - 1) / blockSize * blockSize;
}

// Octal escapes (\040 for a space) of a mount point in /proc/self/mountinfo.
std::string Unescaped(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // The three digits must lie within the text; a backslash without three octal digits after it
    // is copied as it stands.
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string digits = text.substr(i + 1, 3);
      if (digits.size() == 3 &&
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        // The digits 040 read in base 8 give 32, a space. The index skips the digits here and the
        // loop's own increment passes the backslash.
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The mount point of the file system holding `dir` (on `device`): the longest one of that device that leads to the
// directory. Else the directory itself, as the system resolves it.
std::string FileSystemName(FileSystem& files, const std::string& dir, uint64_t device) {
  std::string real;
  // Mount points are absolute, so a relative directory has to be resolved before it can be
  // compared with them.
  if (files.RealPath(dir, real) != 0) real = dir;
  std::string table;
  if (ReadFileBytes(files, "/proc/self/mountinfo", table) != kFileOk) return real;
  std::istringstream lines(table);
  std::string best;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point;
    if (!(fields >> id >> parent >> numbers >> root >> point)) continue;
    unsigned major = 0, minor = 0;
    // Device numbers are compared first because another file system's mount point may also be a
    // prefix of the directory.
    if (std::sscanf(numbers.c_str(), "%u:%u", &major, &minor) != 2 || makedev(major, minor) != device) continue;
    point = Unescaped(point);
    // The added slash keeps /data from matching /database. The root is tested apart, since "/"
    // with a slash added would match no path.
    const bool leads = point == "/" || real == point || real.rfind(point + "/", 0) == 0;
    if (leads && point.size() > best.size()) best = point;
  }
  return best.empty() ? real : best;
}

}  // namespace

// Looks at a directory once and remembers it across rungs. One that does not exist yet, such as
// one the rung itself makes, is measured through an existing directory instead.
StagedSpace::Place& StagedSpace::PlaceOf(const std::string& dir) {
  const auto [at, added] = places_.try_emplace(dir);
  if (added) {
    Place& place = at->second;
    place.dir = DirExists(files_, dir) ? dir : ExistingDirectoryOf(files_, dir);
    place.known = files_.StatusOf(place.dir, true, place.status) == 0;
  }
  return at->second;
}

// Finds the room of the path's device, so directories on one file system share one sum. Rooms are
// dropped after each rung and an empty name marks a fresh one, whose free space is then asked for.
// Places whose status failed share device 0.
FileSystemRoom& StagedSpace::RoomFor(const std::string& path) {
  const Place& place = PlaceOf(DirectoryOf(path));
  const std::string& dir = place.dir;
  const uint64_t device = place.known ? place.status.device : 0;
  FileSystemRoom& room = rooms_[device];
  if (room.name.empty()) {
    room.device = device;
    auto name = names_.find(device);
    if (name == names_.end()) name = names_.emplace(device, FileSystemName(files_, dir, device)).first;
    room.name = name->second;
    SpaceStatus space;
    if (files_.SpaceOf(dir, space) == 0) {
      room.spaceKnown = true;
      room.blockSize = space.blockSize;
      room.bytesFree = space.blocksAvailable * space.blockSize;
      room.filesFree = space.filesAvailable;
    }
  }
  return room;
}

// Charges one block for the growth of a directory that receives new names, once per directory and
// rung however many names go into it.
void StagedSpace::Entry(const std::string& path) {
  const std::string dir = DirectoryOf(path);
  if (std::find(directories_.begin(), directories_.end(), dir) != directories_.end()) return;
  directories_.push_back(dir);
  FileSystemRoom& room = RoomFor(path);
  room.bytes += room.blockSize;
  room.grownBytes += static_cast<int64_t>(room.blockSize);
}

void StagedSpace::KeepUndo(const Undo* undo) {
  keepUndo_ = true;
  undo_ = undo;
  if (undo_) undoEntries_ = undo_->EntryCount();
}

bool StagedSpace::Kept(const std::string& path, int64_t before, bool moved) {
  if (!keepUndo_ || (before < 0 && before != kSizeUnknown) || (undo_ && undo_->Records(path)) ||
      created_.count(path) > 0 || !kept_.insert(path).second)
    return false;
  undoEntries_ += 1;
  // Erased after the rung gave it a new name: that name holds it for the undo.
  if (moved) {
    if (listKept_) keptFiles_.push_back({path, before, true, false, 0, {}});
    return true;
  }
  // A second name takes an inode where the file system counts names so (tmpfs); where it gives none, the old file
  // is copied into the undo.
  FileSystemRoom& room = RoomFor(path);
  if (listKept_) keptFiles_.push_back({path, before, false, false, room.device, room.name});
  room.files += 1;
  room.grownFiles += 1;
  // The first file kept on another file system than kelvor.dat's makes the undo's place there.
  if (!placesKnown_) {
    placesKnown_ = true;
    if (FileStatus st; files_.StatusOf(".", true, st) == 0) ownDevice_ = st.device;
    if (undo_)
      for (const std::string& place : undo_->PlacePaths())
        if (FileStatus st; files_.StatusOf(place, false, st) == 0) undoPlaces_.insert(st.device);
  }
  if (room.device != ownDevice_ && undoPlaces_.insert(room.device).second) {
    room.bytes += room.blockSize;
    room.files += 1;
    room.grownBytes += static_cast<int64_t>(room.blockSize);
    room.grownFiles += 1;
  }
  Place& place = PlaceOf(DirectoryOf(path));
  if (place.maxLinks == 0) place.maxLinks = files_.MaxLinks(place.dir);
  if (place.maxLinks == 1) {
    if (listKept_) keptFiles_.back().copied = true;
    // An erased file's size is not in the plan: it is looked up here, where it is needed.
    if (FileStatus st; before == kSizeUnknown) before = files_.StatusOf(path, false, st) == 0 ? st.size : 0;
    const uint64_t blocks = WholeBlocks(static_cast<uint64_t>(before), room.blockSize);
    room.bytes += blocks;
    room.grownBytes += static_cast<int64_t>(blocks);
  }
  return true;
}

void StagedSpace::File(const std::string& target, int64_t bytes, int64_t before, const std::string& staged) {
  if (bytes < 0) return;
  FileSystemRoom& room = RoomFor(target);
  const uint64_t blocks = WholeBlocks(static_cast<uint64_t>(bytes), room.blockSize);
  room.bytes += blocks;
  room.files += 1;
  room.grownBytes += static_cast<int64_t>(blocks);
  // A file the undo keeps is not freed by the commit.
  if (!Kept(target, before) && before >= 0 && room.blockSize > 0)
    room.grownBytes -= before / static_cast<int64_t>(room.blockSize) * static_cast<int64_t>(room.blockSize);
  if (before < 0) {
    room.grownFiles += 1;
    if (listKept_) created_.insert(target);
  }
  Entry(target);
  Operation(staged.empty() ? StagedNameFor(target) : CutFileName(staged), target);
}

void StagedSpace::SecondName(const std::string& target, int64_t before) {
  Kept(target, before);
  FileSystemRoom& room = RoomFor(target);
  room.files += 1;
  if (before < 0) {
    room.grownFiles += 1;
    if (listKept_) created_.insert(target);
  }
  Entry(target);
  Operation(StagedNameFor(target), target);
}

void StagedSpace::Directory(const std::string& given) {
  const std::string path = WithoutTrailingSlashes(given);
  FileSystemRoom& room = RoomFor(path);
  room.bytes += room.blockSize;
  room.files += 1;
  room.grownBytes += static_cast<int64_t>(room.blockSize);
  room.grownFiles += 1;
  Entry(path);
  // The new directory's own block is charged above; listing it here keeps the files put into it
  // from charging that block again.
  directories_.push_back(path);
}

void StagedSpace::Operation(const std::string& path, const std::string& target) {
  opBytes_ += JournalBytesOf(path.size(), target.size());
  ++ops_;
}

std::vector<FileSystemRoom> StagedSpace::Rung(const PlanItems& items) {
  std::unordered_set<std::string> linked;  // files the rung gives a new name
  for (const PlanItem& item : items)
    if (item.kind == PlanItem::Kind::kLinks) linked.insert(item.source);
  for (const PlanItem& item : items) {
    switch (item.kind) {
      case PlanItem::Kind::kWrites:
        File(item.path, item.bytes, item.before, item.staged);
        break;
      case PlanItem::Kind::kLinks:
        SecondName(item.path, item.before);
        break;
      case PlanItem::Kind::kMakesDirectory:
        Directory(item.path);
        break;
      case PlanItem::Kind::kErases:
        Kept(item.path, kSizeUnknown, linked.count(item.path) > 0);
        [[fallthrough]];
      case PlanItem::Kind::kRemovesDirectory:
        Operation(item.path, {});
        break;
      default:
        break;
    }
  }
  // The journal names every operation; its identity holds the two revisions and two checksums.
  const JournalIdentity identity{std::string(16, ' '), std::string(16, ' '), 0, 0};
  const size_t journal = EncodeJournal({}, identity).size() + opBytes_;
  FileSystemRoom& room = RoomFor(kJournalFileName);
  room.bytes += WholeBlocks(journal, room.blockSize);
  room.files += 1;
  if (keepUndo_) {
    // The manifest, staged in kelvor.undo with every entry so far (an entry is about 130 bytes with its path), and
    // the step file written ahead of the rung, which names what the rung makes and stages (about as many entries as
    // the journal has operations); the undo directory's own block.
    constexpr uint64_t kEntryBytes = 160;
    room.bytes += WholeBlocks(64 + undoEntries_ * kEntryBytes, room.blockSize) +
                  WholeBlocks(64 + (ops_ + directories_.size() + 16) * kEntryBytes, room.blockSize) + room.blockSize;
    room.files += 4;
  }

  std::vector<FileSystemRoom> rooms;
  for (auto& [device, r] : rooms_) rooms.push_back(r);
  rooms_.clear();
  ops_ = 0;
  opBytes_ = 0;
  directories_.clear();
  return rooms;
}

RungPlan PlanRung(Planner& planner, const Rung& rung) {
  RungPlan plan;
  if (rung.precondition) {
    rung.precondition->plan(planner);
    // Taken out before the steps are planned, so that the precondition's items stay apart from
    // those whose space is counted.
    plan.precondition = planner.Take();
    planner.TakeHandOver();  // the precondition has run already
  }
  for (const Step& step : rung.steps) {
    step.plan(planner);
    // One entry per step, in the order of the rung's steps.
    plan.workedOut.push_back(planner.TakeHandOver());
  }
  plan.steps = planner.EndRung(rung.stamp);
  return plan;
}

// Here a null undo means that none is kept, unlike a null handed to KeepUndo. The plan is moved
// out only after its steps have been measured, and only if the caller asks for it.
std::vector<FileSystemRoom> RoomForRung(const Run& run, const Rung& rung, RungPlan* plan, const Undo* undo) {
  Planner planner(run.files, run.header);
  planner.ForTheRun();
  RungPlan rungPlan = PlanRung(planner, rung);
  StagedSpace space(run.files);
  if (undo) space.KeepUndo(undo);
  std::vector<FileSystemRoom> rooms = space.Rung(rungPlan.steps);
  if (plan) *plan = std::move(rungPlan);
  return rooms;
}

std::string HumanBytes(uint64_t bytes, Rounding rounding) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  // In tenths of the unit: a need is never shown smaller than it is, nor what is free larger.
  double tenths = value * 10;
  tenths = rounding == Rounding::kUp     ? std::ceil(tenths - 1e-9)
           : rounding == Rounding::kDown ? std::floor(tenths + 1e-9)
                                         : std::round(tenths);
  if (tenths >= 10240 && unit + 1 < std::size(units)) {
    tenths /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", tenths / 10, units[unit]);
  return text;
}

std::string FilesText(uint64_t files) { return std::to_string(files) + (files == 1 ? " file" : " files"); }

std::string NoRoomLine(const FileSystemRoom& room, std::string_view stamp, uint64_t undoHolds) {
  std::string line = "UPGRADE STOPPED: not enough free space on " + room.name + " for the step to v" +
                     std::string(stamp) + ": it needs " + HumanBytes(room.bytes, Rounding::kUp);
  if (room.files > room.filesFree) line += " and " + FilesText(room.files);
  line += ", " + HumanBytes(room.bytesFree, Rounding::kDown);
  if (room.files > room.filesFree) line += " and " + FilesText(room.filesFree);
  line +=
      " are free. The installation is unchanged since the last completed step; free disk space and run the "
      "updater again.";
  if (undoHolds > 0)
    line += " The undo area (" + std::string(kUndoDirectory) + ") holds " + HumanBytes(undoHolds) +
            " of old files: kelvor-upgrade --no-undo removes it and runs without one.";
  return line;
}

std::vector<FileSystemRoom> RunSpace::Rung(const PlanItems& items, std::string_view stamp) {
  std::vector<FileSystemRoom> needs;
  for (FileSystemRoom& room : space_.Rung(items)) {
    auto& [bytes, files] = grown_[room.device];
    FileSystemRoom need = room;
    need.bytes = room.bytes + static_cast<uint64_t>(std::max<int64_t>(bytes, 0));
    need.files = room.files + static_cast<uint64_t>(std::max<int64_t>(files, 0));
    bytes += room.grownBytes;
    files += room.grownFiles;
    needs.push_back(need);
    auto at = std::find_if(most_.begin(), most_.end(), [&](const RunRoom& r) { return r.room.device == room.device; });
    if (at == most_.end()) {
      most_.push_back({need, stamp});
      continue;
    }
    // The most bytes name their rung; the most files are kept whichever rung needs them.
    need.files = std::max(need.files, at->room.files);
    if (need.bytes > at->room.bytes)
      *at = {need, stamp};
    else
      at->room.files = need.files;
  }
  return needs;
}

// Follows the ladder from the header's revision, moving on to each accepted rung's stamp. If no
// rung accepts the revision, the result is empty.
std::vector<RunRoom> RoomForRun(const Run& run, const Ladder& ladder, const Undo* undo, bool keepUndo) {
  Planner planner(run.files, run.header);
  RunSpace space(run.files);
  if (keepUndo) space.KeepUndo(undo);
  std::string revision = run.header.DataVersion();
  for (const Rung& rung : ladder.rungs) {
    if (!Accepts(rung, revision)) continue;
    revision = rung.stamp;
    space.Rung(PlanRung(planner, rung).steps, rung.stamp);
  }
  return space.Most();
}

}  // namespace kelvor
