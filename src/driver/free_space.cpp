#include "driver/free_space.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>

#include "areas/base_records.h"
#include "config/config_file.h"
#include "driver/installation_files.h"
#include "lib/config_header.h"
#include "lib/file_errors.h"
#include "lib/file_failure.h"
#include "lib/journal.h"
#include "lib/paths.h"
#include "lib/record_io.h"
#include "lib/text.h"
#include "lib/transaction.h"
#include "themes/theme_data.h"
#include "themes/prompt_file.h"
#include "themes/theme_ini.h"
#include "themes/theme_record.h"
#include "themes/theme_record_update.h"
#include "users/event_record.h"
#include "users/server_record.h"
#include "users/user_record.h"

namespace kelvor {
namespace {

// A record file rewritten record by record: the new record size times the old file's whole records.
int64_t Records(int64_t bytes, size_t oldSize, size_t newSize) {
  return bytes < 0 ? -1 : bytes / static_cast<int64_t>(oldSize) * static_cast<int64_t>(newSize);
}

uint64_t WholeBlocks(uint64_t bytes, uint64_t blockSize) {
  return blockSize == 0 ? bytes : (bytes + blockSize - 1) / blockSize * blockSize;
}

// The nearest directory of `path` (itself included when it is one) that exists.
std::string ExistingDirectoryOf(FileSystem& files, std::string path) {
  path = WithoutTrailingSlashes(path);
  for (int depth = 0; depth < 64; ++depth) {
    if (path.empty()) return ".";
    if (DirExists(files, path)) return path;
    if (path == "." || path == "/") return path;
    path = DirectoryOf(path);
  }
  return path;
}

// Octal escapes (\040 for a space) of a mount point in /proc/self/mountinfo.
std::string Unescaped(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string digits = text.substr(i + 1, 3);
      if (digits.size() == 3 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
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
    if (std::sscanf(numbers.c_str(), "%u:%u", &major, &minor) != 2 || makedev(major, minor) != device) continue;
    point = Unescaped(point);
    const bool leads = point == "/" || real == point || real.rfind(point + "/", 0) == 0;
    if (leads && point.size() > best.size()) best = point;
  }
  return best.empty() ? real : best;
}

}  // namespace

StagedSpace::StagedSpace(const Run& run) : run_(run), startRevision_(run.header.DataVersion()) {}

int64_t StagedSpace::SizeOf(const std::string& path) {
  if (const auto at = projected_.find(path); at != projected_.end()) return at->second;
  const auto [at, added] = sizes_.try_emplace(path, -1);
  FileStatus st;
  if (added && !HasZeroByte(path) && Files().StatusOf(path, true, st) == 0 && st.kind == FileStatus::Kind::kRegular)
    at->second = st.size;
  return at->second;
}

const StagedSpace::Place& StagedSpace::PlaceOf(const std::string& dir) {
  const auto [at, added] = places_.try_emplace(dir);
  if (added) {
    Place& place = at->second;
    place.exists = DirExists(Files(), dir);
    place.dir = place.exists ? dir : ExistingDirectoryOf(Files(), dir);
    place.known = Files().StatusOf(place.dir, true, place.status) == 0;
  }
  return at->second;
}

FileSystemRoom& StagedSpace::RoomFor(const std::string& path) {
  const Place& place = PlaceOf(DirectoryOf(path));
  const std::string& dir = place.dir;
  const uint64_t device = place.known ? place.status.device : 0;
  FileSystemRoom& room = rooms_[device];
  if (room.name.empty()) {
    room.device = device;
    auto name = names_.find(device);
    if (name == names_.end()) name = names_.emplace(device, FileSystemName(Files(), dir, device)).first;
    room.name = name->second;
    SpaceStatus space;
    if (Files().SpaceOf(dir, space) == 0) {
      room.spaceKnown = true;
      room.blockSize = space.blockSize;
      room.bytesFree = space.blocksAvailable * space.blockSize;
      room.filesFree = space.filesAvailable;
    }
  }
  return room;
}

// A directory receiving its first new entry of the rung may grow by a block.
void StagedSpace::Entry(const std::string& path) {
  const std::string dir = DirectoryOf(path);
  if (std::find(directories_.begin(), directories_.end(), dir) != directories_.end()) return;
  directories_.push_back(dir);
  FileSystemRoom& room = RoomFor(path);
  room.bytes += room.blockSize;
  room.grownBytes += static_cast<int64_t>(room.blockSize);
}

void StagedSpace::File(const std::string& target, int64_t bytes, const std::string& staged) {
  if (bytes < 0) return;
  const std::string name = CutFileName(target);
  FileSystemRoom& room = RoomFor(name);
  const uint64_t blocks = WholeBlocks(static_cast<uint64_t>(bytes), room.blockSize);
  room.bytes += blocks;
  room.files += 1;
  const int64_t old = SizeOf(name);
  room.grownBytes += static_cast<int64_t>(blocks);
  if (old >= 0 && room.blockSize > 0)
    room.grownBytes -= old / static_cast<int64_t>(room.blockSize) * static_cast<int64_t>(room.blockSize);
  if (old < 0) room.grownFiles += 1;
  Entry(name);
  staged_.emplace_back(name, bytes);
  Operation(StagedOp::kReplace, staged.empty() ? StagedNameFor(name) : CutFileName(staged), name);
}

void StagedSpace::SecondName(const std::string& target) {
  const std::string name = CutFileName(target);
  FileSystemRoom& room = RoomFor(name);
  room.files += 1;
  room.grownFiles += 1;
  Entry(name);
  Operation(StagedOp::kReplace, StagedNameFor(name), name);
}

void StagedSpace::Directory(const std::string& given) {
  const std::string path = WithoutTrailingSlashes(given);
  FileSystemRoom& room = RoomFor(path);
  room.bytes += room.blockSize;
  room.files += 1;
  room.grownBytes += static_cast<int64_t>(room.blockSize);
  room.grownFiles += 1;
  Entry(path);
  directories_.push_back(path);
}

void StagedSpace::Operation(StagedOp::Kind kind, const std::string& path, const std::string& target) {
  StagedOp op{};
  op.kind = kind;
  op.path = path;
  op.target = target;
  ops_.push_back(op);
}

void StagedSpace::Removal(const std::string& path) { Operation(StagedOp::kErase, CutFileName(path), {}); }

void StagedSpace::ConfigRecord(size_t bytes) { configBytes_ = std::max(configBytes_, bytes); }

std::vector<FileSystemRoom> StagedSpace::EndRung() {
  // kelvor.dat with its stamp: the record the rung wrote, else the file as it is.
  const int64_t config = SizeOf(kConfigFileName);
  File(kConfigFileName, std::max<int64_t>(config, static_cast<int64_t>(configBytes_)));
  // The journal names every operation; its identity holds the two revisions and two checksums.
  JournalIdentity identity{std::string(16, ' '), std::string(16, ' '), 0, 0};
  const std::string journal = EncodeJournal(ops_, identity);
  FileSystemRoom& room = RoomFor(kJournalFileName);
  room.bytes += WholeBlocks(journal.size(), room.blockSize);
  room.files += 1;

  std::vector<FileSystemRoom> rooms;
  for (auto& [device, r] : rooms_) rooms.push_back(r);
  for (const auto& [target, bytes] : staged_) projected_[target] = bytes;
  if (configBytes_ > 0) projected_[kConfigFileName] = static_cast<int64_t>(configBytes_);
  rooms_.clear();
  staged_.clear();
  ops_.clear();
  directories_.clear();
  configBytes_ = 0;
  return rooms;
}

std::vector<FileSystemRoom> RoomForRung(const Run& run, const Rung& rung) {
  if (!rung.stages) return {};
  StagedSpace space(run);
  rung.stages(space);
  return space.EndRung();
}

std::string HumanBytes(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

namespace {

std::string FilesText(uint64_t files) { return std::to_string(files) + (files == 1 ? " file" : " files"); }

}  // namespace

std::string NoRoomLine(const FileSystemRoom& room, std::string_view stamp) {
  std::string line = "UPGRADE STOPPED: not enough free space on " + room.name + " for the step to v" +
                     std::string(stamp) + ": it needs " + HumanBytes(room.bytes);
  if (room.files > room.filesFree) line += " and " + FilesText(room.files);
  line += ", " + HumanBytes(room.bytesFree);
  if (room.files > room.filesFree) line += " and " + FilesText(room.filesFree);
  line += " are free. The installation is unchanged since the last completed step; free disk space and run the "
          "updater again.";
  return line;
}

std::vector<RunRoom> RoomForRun(const Run& run, const Ladder& ladder) {
  std::vector<RunRoom> most;
  std::map<uint64_t, std::pair<int64_t, int64_t>> grown;  // what the rungs so far add, by device
  StagedSpace space(run);
  std::string revision = run.header.DataVersion();
  for (const Rung& rung : ladder.rungs) {
    if (!Accepts(rung, revision)) continue;
    revision = rung.stamp;
    if (!rung.stages) continue;
    rung.stages(space);
    for (FileSystemRoom& room : space.EndRung()) {
      auto& [bytes, files] = grown[room.device];
      FileSystemRoom need = room;
      need.bytes = room.bytes + static_cast<uint64_t>(std::max<int64_t>(bytes, 0));
      need.files = room.files + static_cast<uint64_t>(std::max<int64_t>(files, 0));
      bytes += room.grownBytes;
      files += room.grownFiles;
      auto at = std::find_if(most.begin(), most.end(), [&](const RunRoom& r) { return r.room.device == room.device; });
      if (at == most.end()) {
        most.push_back({need, rung.stamp});
        continue;
      }
      // The most bytes name their rung; the most files are kept whichever rung needs them.
      need.files = std::max(need.files, at->room.files);
      if (need.bytes > at->room.bytes)
        *at = {need, rung.stamp};
      else
        at->room.files = need.files;
    }
  }
  return most;
}

void CheckFreeSpace(const Run& run, const Ladder& ladder, std::vector<Finding>& findings) {
  for (const auto& [room, stamp] : RoomForRun(run, ladder)) {
    std::string text = "Free space on " + room.name + ": the run needs " + HumanBytes(room.bytes) + " and " +
                       FilesText(room.files) + " at most (the step to v" + std::string(stamp) + ")";
    if (!room.spaceKnown) {
      findings.push_back({Finding::Severity::kWarning, text + "; the free space there cannot be told"});
      continue;
    }
    text += ", " + HumanBytes(room.bytesFree) + " and " + FilesText(room.filesFree) + " are free";
    if (room.Fits())
      findings.push_back({Finding::Severity::kNote, text});
    else
      findings.push_back({Finding::Severity::kError, text + ": a run would stop before that step"});
  }
}

// The rungs' estimates, each as its conversions stage their files.

namespace {

void GroupFiles(StagedSpace& space, size_t oldSize, size_t newSize) {
  const std::string data = space.run().DataPath();
  for (const char* name : {"groups_g.dat", "groups_f.dat"})
    space.File(data + name, Records(space.SizeOf(data + name), oldSize, newSize));
}

void RecordFile(StagedSpace& space, const char* name, const char* staged, size_t oldSize, size_t newSize) {
  const std::string data = space.run().DataPath();
  space.File(data + name, Records(space.SizeOf(data + name), oldSize, newSize), data + staged);
}

std::vector<std::string> Stems(StagedSpace& space, bool messageBases) {
  std::vector<std::string> stems;
  const std::string data = space.run().DataPath();
  if (messageBases)
    MessageBaseStems(space.Files(), data, space.StartRevision(), stems);
  else
    FileBaseStems(space.Files(), data, space.StartRevision(), stems);
  std::sort(stems.begin(), stems.end());
  stems.erase(std::unique(stems.begin(), stems.end()), stems.end());
  return stems;
}

}  // namespace

void StagesRung110(StagedSpace& space) {
  // Lastread files: the same records, re-keyed.
  for (const std::string& stem : Stems(space, true)) {
    const std::string name = CutFileName(stem + ".jlr");
    const int64_t size = space.SizeOf(name);
    if (size >= 16) space.File(name, size);
  }
  GroupFiles(space, 63, 67);
  // An index of 8 bytes a listing record of 121.
  for (const std::string& stem : Stems(space, false))
    space.File(CutFileName(stem + ".dfx"), Records(space.SizeOf(CutFileName(stem + ".dir")), 121, 8));
}

void StagesThemeRecords(StagedSpace& space) {
  RecordFile(space, "theme.dat", "theme.new", kOldThemeRecordSize, kThemeRecordSize);
}

void StagesScanFiles(StagedSpace& space) {
  const int64_t users = std::max<int64_t>(space.SizeOf(space.run().DataPath() + "users.dat"), 0) /
                        static_cast<int64_t>(kUserRecordSize);
  // A record per user: the permanent number and the base's settings (2 of a message base, 5 of a file base). A
  // base whose directory is missing is skipped.
  for (bool messageBases : {true, false})
    for (const std::string& stem : Stems(space, messageBases))
      if (space.PlaceOf(DirectoryOf(stem + ".scn")).exists)
        space.File(stem + ".scn", users * (messageBases ? 6 : 9), stem + ".newscn");
}

void StagesRecordsA39(StagedSpace& space) {
  space.ConfigRecord(kConfigRecordSize);
  RecordFile(space, "users.dat", "users.new", kUserRecordSize, kUserRecordSize);
  RecordFile(space, kFileBaseFileName, "fbases.new", OldFileBase::kSize, A39FileBase::kSize);
  RecordFile(space, kMessageBaseFileName, "mbases.new", OldMessageBase::kSize, A39MessageBase::kSize);
  RecordFile(space, "servers.dat", "servers.new", kOldServerSize, kServerSize);
  RecordFile(space, "event.dat", "event.new", kOldEventSize, kEventSize);
}

void StagesRecordsA40(StagedSpace& space) {
  RecordFile(space, "users.dat", "users.new", kUserRecordSize, kUserRecordSize);
  space.ConfigRecord(kConfigRecordSize);
}

void StagesConfigA46(StagedSpace& space) {
  space.ConfigRecord(kConfigRecordSize);
  GroupFiles(space, 67, 206);
}

void StagesConfigA47(StagedSpace& space) { space.ConfigRecord(kConfigA47Size); }

namespace {

std::string RealPathOf(FileSystem& files, const std::string& path) {
  std::string real;
  return files.RealPath(path.empty() ? "." : path, real) == 0 ? real : std::string();
}

// The theme rung's copies: a file of an old theme directory that the commit erases takes a second name where the
// link keeps its owner, instead of a copy. `erased`: the old directory is one the rung empties.
class ThemeCopies {
 public:
  explicit ThemeCopies(StagedSpace& space) : space_(space), files_(space.Files()) {
    const Run& run = space.run();
    for (const std::string& dir : {run.SystemPath(), run.DataPath(), std::string(".")})
      if (std::string real = RealPathOf(files_, dir); !real.empty()) kept_.push_back(real);
    for (const std::string& dir : {run.SystemPath(), run.DataPath()})
      if (std::string real = RealPathOf(files_, dir); !real.empty()) roots_.push_back(real);
    themes_ = RealPathOf(files_, run.SystemPath() + "themes");
  }

  // Every file directly inside `source` copied into `target`; the old directory's erases.
  void Directory(const std::string& source, const std::string& target, bool targetIsNew) {
    if (!DirExists(files_, source)) return;
    const std::string from = AddTrailingSlash(source);
    std::vector<ListedEntry> entries;
    if (files_.List(from, entries) != 0) return;
    const bool erased = Emptied(from);
    const std::string tools = space_.run().SystemPath();
    for (const ListedEntry& e : entries) {
      // As the copy lists: the listing tells most types itself; a link (or a file system that does not say) is
      // looked up.
      const bool unsure = e.kind == ListedEntry::Kind::kLink || e.kind == ListedEntry::Kind::kUnknown;
      if (e.kind == ListedEntry::Kind::kDirectory || (unsure && DirExists(files_, from + e.name))) continue;
      const bool tool = !tools.empty() && IsToolFile(e.name);
      const std::string dest = (tool ? tools : AddTrailingSlash(target)) + e.name;
      const std::string source = from + e.name;
      const bool erasedFile = erased && e.name[0] != '.' && source.size() <= kMaxFileName;
      if (erasedFile) space_.Removal(source);
      if (erasedFile && TakesSecondName(source, dest, targetIsNew && !tool))
        space_.SecondName(dest);
      else
        space_.File(dest, std::max<int64_t>(space_.SizeOf(source), 0));
    }
    if (erased) space_.Removal(from);
  }

 private:
  // The rung erases the directory's plain files: one of the installation's own, not the root, the data directory
  // or the themes tree, that the process may change.
  bool Emptied(const std::string& dir) {
    const std::string real = RealPathOf(files_, dir);
    if (real.empty() || files_.Accessible(dir, W_OK | X_OK) != 0) return false;
    if (std::find(kept_.begin(), kept_.end(), real) != kept_.end()) return false;
    if (!themes_.empty() && (real == themes_ || real.rfind(themes_ + "/", 0) == 0)) return false;
    return std::any_of(roots_.begin(), roots_.end(),
                       [&](const std::string& root) { return real.rfind(root == "/" ? root : root + "/", 0) == 0; });
  }

  // As LinkFileAsCopy decides: a regular file of one name, on the file system of its new place, whose owner (and
  // mode, where it replaces a file) is what a copy would be given. Each old file takes one second name at most.
  bool TakesSecondName(const std::string& source, const std::string& dest, bool destIsNew) {
    FileStatus st, owner;
    if (files_.StatusOf(source, false, st) != 0 || st.kind != FileStatus::Kind::kRegular || st.links != 1)
      return false;
    const StagedSpace::Place& place = space_.PlaceOf(DirectoryOf(dest));
    if (!place.known || place.status.device != st.device) return false;
    const bool replaces = !destIsNew && files_.StatusOf(dest, true, owner) == 0 &&
                          owner.kind == FileStatus::Kind::kRegular;
    if (!replaces) owner = place.status;
    if (st.owner != owner.owner || st.group != owner.group || (replaces && st.mode != owner.mode)) return false;
    return linked_.insert({st.device, st.inode}).second;
  }

  StagedSpace& space_;
  FileSystem& files_;
  std::vector<std::string> kept_, roots_;
  std::string themes_;
  std::set<std::pair<uint64_t, uint64_t>> linked_;
};

// The size of a theme's reduced prompt file: its lines that differ from the defaults, each with its end. Without
// the defaults, or a prompt file that cannot be read, every line of it (one line end more than it may have).
int64_t ReducedPromptsSize(FileSystem& files, const std::string& prompts, const RecPromptData* defaults,
                           int64_t size) {
  auto theme = std::make_unique<RecPromptData>();
  if (!defaults || !LoadPromptFile(files, prompts, *theme)) return size + 1;
  int64_t bytes = 0;
  for (size_t i = 0; i < theme->Texts.size(); ++i)
    if (theme->Texts[i] != defaults->Texts[i]) bytes += static_cast<int64_t>(theme->Texts[i].size()) + 1;
  return bytes;
}

}  // namespace

void StagesThemeData(StagedSpace& space) {
  FileSystem& files = space.Files();
  const Run& run = space.run();
  const std::string data = run.DataPath();
  const std::string themesDir = run.SystemPath() + "themes";
  if (!DirExists(files, themesDir)) space.Directory(themesDir);
  ThemeRecordsAsOfA19 records(files, space.StartRevision());
  if (records.Open(data + "theme.dat") != kFileOk) return;
  ThemeCopies copies(space);
  auto defaults = std::make_unique<RecPromptData>();
  if (!LoadPromptFile(files, data + "prompts.dat", *defaults)) defaults.reset();
  std::set<std::string> made;
  uint64_t largestPrompts = 0;
  std::string largestPromptsName;
  ThemeRecord record{};
  while (records.Next(record)) {
    const std::string name = StrText(record.FileName);
    if (name.empty() || !UsableThemeName(name)) continue;
    const std::string themeDir = themesDir + "/" + LowerCaseText(name) + "/";
    bool isNew = false;
    for (const char* sub : {"", "text/", "menus/", "scripts/"}) {
      const std::string dir = themeDir + sub;
      if (DirExists(files, dir) || !made.insert(dir).second) continue;
      space.Directory(dir);
      isNew = true;
    }
    copies.Directory(StrText(record.TextPath), themeDir + "text/", isNew);
    copies.Directory(StrText(record.MenuPath), themeDir + "menus/", isNew);
    copies.Directory(StrText(record.ScriptPath), themeDir + "scripts/", isNew);
    // prompts.txt, its backup and the reduced file that replaces it (the theme's lines that differ from the
    // defaults); the copy the reduced file supersedes is gone before the next theme's.
    const std::string prompts = data + name + ".txt";
    if (const int64_t size = space.SizeOf(prompts); size >= 0) {
      space.File(themeDir + "prompts.bak", size);
      space.File(themeDir + "prompts.txt", ReducedPromptsSize(files, prompts, defaults.get(), size),
                 StagedNameFor(themeDir + "prompts.txt.reduced"));
      if (static_cast<uint64_t>(size) >= largestPrompts) {
        largestPrompts = static_cast<uint64_t>(size);
        largestPromptsName = themeDir + "prompts.txt";
      }
    }
    space.Removal(prompts);
    space.File(themeDir + "theme.ini", static_cast<int64_t>(ThemeIniText(record).size()));
  }
  if (!largestPromptsName.empty()) space.File(largestPromptsName, static_cast<int64_t>(largestPrompts));
  space.Removal(data + "theme.dat");
  space.Removal(data + "default.bak");
  space.ConfigRecord(kConfigRecordSize);
}

}  // namespace kelvor
