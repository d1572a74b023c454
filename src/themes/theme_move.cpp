#include "themes/theme_move.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "lib/file_copy.h"
#include "lib/file_entries.h"
#include "lib/file_errors.h"
#include "lib/file_handles.h"
#include "lib/file_system.h"
#include "lib/paths.h"
#include "lib/record_io.h"
#include "lib/text.h"
#include "lib/transaction.h"
#include "themes/prompt_file.h"
#include "themes/theme_data.h"
#include "themes/theme_ini.h"

namespace kelvor {
namespace {

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string RealPathOf(FileSystem& files, const std::string& path) {
  std::string resolved;
  if (path.empty() || files.RealPath(path, resolved) != 0) return {};
  return resolved;
}

// Records the erase of every plain file of dir (ending with "/") whose name does not begin with "."; true when that
// leaves the directory empty. `opened`: files the move's probe has just opened for reading and writing by their own
// names, which an immutable or append-only file refuses: their flags need no look-up of their own.
bool PlainFileErases(FileSystem& files, const std::string& dir, std::vector<std::string>& erases,
                     const std::unordered_set<std::string_view>& opened) {
  std::vector<ThemeDirEntry> entries;
  if (!ListThemeDirectory(files, dir, entries)) return false;
  // A file that cannot be erased stays, like a dot-file or a subdirectory does: one in a directory that cannot be
  // written, or one the commit could not erase (immutable or append-only, or in such a directory).
  const bool erasable = files.Accessible(dir, W_OK | X_OK) == 0;
  bool emptied = erasable;
  ApplyTest test(files);
  for (const auto& [name, isDirectory, noLink] : entries) {
    std::string path = dir + name;
    // A name longer than the file layer takes would be cut and name another file; it stays.
    if (name[0] == '.' || path.size() > kMaxFileName || isDirectory || !erasable ||
        test.Refusal({StagedOp::kErase, path, {}, 0, {}}, true, noLink && opened.count(path) != 0)) {
      emptied = false;
      continue;
    }
    erases.push_back(std::move(path));
  }
  return emptied;
}

// rmdir will succeed at the commit: a real directory (not a link to one, not immutable or append-only) in a
// directory that can be written (ApplyTest: not "." or "..", the flags of both).
bool CanRemoveDirectory(FileSystem& files, const std::string& dir) {
  FileStatus st;
  if (dir.empty() || files.StatusOf(dir, false, st) != 0 || st.kind != FileStatus::Kind::kDirectory) return false;
  return !ApplyTest(files).Refusal({StagedOp::kRemoveDir, dir, {}, 0, {}});
}

}  // namespace

bool ListThemeDirectory(FileSystem& files, const std::string& dir, std::vector<ThemeDirEntry>& entries) {
  if (HasZeroByte(dir)) return false;
  std::vector<ListedEntry> listed;
  if (files.List(dir, listed) != 0) return false;
  for (ListedEntry& e : listed) {
    // The listing tells most types itself; a link (or a file system that does not say) is looked up.
    const bool isDirectory = e.kind == ListedEntry::Kind::kDirectory ||
                             ((e.kind == ListedEntry::Kind::kLink || e.kind == ListedEntry::Kind::kUnknown) &&
                              DirExists(files, dir + e.name));
    const bool noLink = e.kind == ListedEntry::Kind::kOther;
    entries.push_back({std::move(e.name), isDirectory, noLink});
  }
  return true;
}

bool CopyableSource(FileSystem& files, const std::string& source, SourceTest test, std::optional<FileStatus>* opened) {
  if (test == SourceTest::kAccess) {
    // What the open would find, without opening anything for writing: a regular file (a FIFO or device is
    // refused), readable and writable, or readable on a read-only file system.
    if (NamesNoFile(files, source) || HasZeroByte(source)) return false;
    int err = files.Accessible(CutFileName(source), R_OK | W_OK);
    if (err == EROFS) err = files.Accessible(CutFileName(source), R_OK);
    return err == 0;
  }
  // Opened as the copy opens it, but left non-blocking: nothing is read.
  int fd = -1;
  FileStatus st;
  if (OpenRegular(files, CutFileName(source), O_RDWR | O_NONBLOCK, fd, &st) != kFileOk) return false;
  files.Close(fd);
  if (opened) *opened = st;
  return true;
}

ThemeMoves::ThemeMoves(FileSystem& files, std::string systemPath, std::string dataPath, SourceTest sourceTest)
    : files_(files), systemPath_(std::move(systemPath)), dataPath_(std::move(dataPath)), sourceTest_(sourceTest) {}

std::pair<std::string, std::string> ThemeMoves::CopyProblem(const std::string& source, const std::string& target,
                                                            std::optional<FileStatus>* opened) {
  // A name the file layer would cut to 255 characters names another file: such a file cannot be copied.
  if (source.size() > kMaxFileName || target.size() > kMaxFileName)
    return {"Cannot copy " + source, "the name " + source + " is too long to be copied"};
  if (CopyableSource(files_, source, sourceTest_, opened)) return {};
  std::string why = source + " cannot be opened for reading and writing";
  FileStatus st;
  if (files_.StatusOf(source, true, st) == 0 && st.kind != FileStatus::Kind::kRegular)
    why = source + " is no regular file";
  else if (const int err = files_.Accessible(source, R_OK | W_OK); err != 0)
    why += " (" + std::string(std::strerror(err)) + ")";
  return {"Cannot copy " + source, why};
}

bool ThemeMoves::BringDirectory(ThemeMove& move, const std::string& source, const std::string& target,
                                std::vector<std::optional<FileStatus>>& opened) {
  auto kept = [&move](std::string line, std::string reason) {
    move.fate = ThemeMove::Fate::kKept;
    move.failureLine = std::move(line);
    move.reason = std::move(reason);
    return false;
  };
  // The target is one of the theme's directories, there when the copy starts (the run ends where it cannot be made).
  // A record may name a theme directory the run makes before it copies: it is there, and empty, by then.
  const bool madeByTheRung = made_.count(AddTrailingSlash(source)) != 0;
  const bool there = DirExists(files_, source);
  if (!there || WrittenByTheMoves(RealPathOf(files_, source))) seesEarlierMoves_ = true;
  if (madeByTheRung && !there) return true;
  if (!there)
    return kept("Directory does not exist: " + source + " > " + target,
                "the directory " + Quoted(source) + " does not exist");
  const std::string from = AddTrailingSlash(source), to = AddTrailingSlash(target);
  std::vector<ThemeDirEntry> entries;
  if (!ListThemeDirectory(files_, from, entries))
    return kept("Cannot copy " + from, "the directory " + from + " cannot be listed");
  for (const auto& [name, isDirectory, noLink] : entries) {
    if (isDirectory) continue;
    const std::string dest = (!systemPath_.empty() && IsToolFile(name) ? systemPath_ : to) + name;
    std::optional<FileStatus> probe;
    if (auto [line, reason] = CopyProblem(from + name, dest, &probe); !line.empty()) return kept(line, reason);
    ThemeFile& file = move.files.emplace_back(ThemeFile{from + name, dest, false, false, 0});
    opened.emplace_back(noLink ? probe : std::nullopt);
    if (probe) {
      file.bytes = probe->size;
      file.probed = noLink;
    } else if (FileStatus st; files_.StatusOf(file.source, true, st) == 0) {
      file.bytes = st.size;
    }
  }
  return true;
}

ThemeDirRemoval ThemeMoves::Removal(const std::string& path, const std::unordered_set<std::string_view>& opened) {
  ThemeDirRemoval removal;
  removal.path = path;
  auto stays = [&removal](std::initializer_list<std::string> lines) {
    removal.lines.assign(lines.begin(), lines.end());
    return removal;
  };
  if (!path.empty()) {
    // The installation root, the data directory, the directory of kelvor.dat and everything in the themes tree
    // hold files that must stay, whatever a theme record names as its old directory.
    const std::string real = RealPathOf(files_, path);
    if (real.empty() && made_.count(AddTrailingSlash(path)) != 0)
      return stays({"Not removed, it holds files of the installation: " + path});
    if (!real.empty()) {
      const InstallationDirs& own = Installation();
      if (real == own.root || real == own.data || real == own.current || InThemesTree(real))
        return stays({"Not removed, it holds files of the installation: " + path});
    }
    // A damaged or hand-edited record may name any directory of the machine: only the installation's own are
    // emptied (those below the root or the data directory, compared as directories, so that a root named through a
    // link or a bind mount is still found). Its files were copied, so nothing is lost by leaving it.
    if (!real.empty()) {
      FileStatus root, data;
      const bool haveRoot = files_.StatusOf(systemPath_.empty() ? "." : systemPath_, true, root) == 0;
      const bool haveData = files_.StatusOf(dataPath_.empty() ? "." : dataPath_, true, data) == 0;
      bool inside = false;
      for (std::string up = real; !inside && up.size() > 1;) {
        up = DirectoryOf(up);
        FileStatus st;
        if (files_.StatusOf(up, true, st) != 0) break;
        auto same = [&st](const FileStatus& d) { return st.device == d.device && st.inode == d.inode; };
        inside = (haveRoot && same(root)) || (haveData && same(data));
      }
      if (!inside) return stays({"Not removed, it is outside the installation: " + path});
    }
  }
  const std::string dir = WithoutTrailingSlashes(path);
  // A directory shared with a theme removed earlier in this pass is gone by then: nothing more to do, and it
  // cannot be removed again.
  const bool emptied = !path.empty() && removed_.count(dir) == 0 &&
                       PlainFileErases(files_, AddTrailingSlash(path), removal.erases, opened);
  erased_.insert(removal.erases.begin(), removal.erases.end());
  if (emptied && CanRemoveDirectory(files_, dir)) {
    removal.removed = dir;
    removed_.insert(dir);
    return removal;
  }
  return stays({"Unable to remove: " + path, "You may have subdirectories that need to be manually moved"});
}

const ThemeMoves::InstallationDirs& ThemeMoves::Installation() {
  if (!installation_)
    installation_ = {RealPathOf(files_, systemPath_), RealPathOf(files_, dataPath_), RealPathOf(files_, "."),
                     RealPathOf(files_, systemPath_ + "themes")};
  return *installation_;
}

bool ThemeMoves::InThemesTree(const std::string& real) {
  const std::string& themes = Installation().themes;
  return !themes.empty() && (real == themes || real.rfind(themes + "/", 0) == 0);
}

bool ThemeMoves::WrittenByTheMoves(const std::string& real) {
  const InstallationDirs& own = Installation();
  return !real.empty() && (real == (own.root.empty() ? own.current : own.root) || InThemesTree(real));
}

bool ThemeMoves::TakesSecondName(const ThemeFile& file, const std::optional<FileStatus>& opened,
                                 std::map<std::string, Place>& places) {
  // As LinkFileAsCopy decides: a regular file of one name whose owner (and mode, where it replaces a file) is what
  // a copy would be given, on the file system of its new place, where that file system gives second names at all.
  // Each old file takes one second name at most.
  const std::string& target = file.target;
  FileStatus st, owner;
  if (opened)
    st = *opened;
  else if (files_.StatusOf(file.source, false, st) != 0)
    return false;
  if (st.kind != FileStatus::Kind::kRegular || st.links != 1) return false;
  const std::string targetDir = DirectoryOf(target);
  auto known = places.find(targetDir);
  if (known == places.end()) {
    Place place;
    place.dir = ExistingDirectoryOf(files_, targetDir);
    place.found = files_.StatusOf(place.dir, true, place.status) == 0;
    place.linksToo = place.found && files_.MaxLinks(place.dir) != 1;
    known = places.emplace(targetDir, std::move(place)).first;
  }
  const Place& place = known->second;
  if (!place.found || place.status.device != st.device || !place.linksToo) return false;
  // A target in a directory that is not there yet is no file to replace.
  const bool replaces = place.dir == WithoutTrailingSlashes(targetDir) && files_.StatusOf(target, true, owner) == 0 &&
                        owner.kind == FileStatus::Kind::kRegular;
  if (!replaces) owner = place.status;
  if (st.owner != owner.owner || st.group != owner.group || (replaces && st.mode != owner.mode)) return false;
  return linked_.insert({st.device, st.inode}).second;
}

int64_t ReducedPromptSizes::Of(const std::string& prompts, int64_t size) {
  if (!loaded_) {
    loaded_ = true;
    auto table = std::make_unique<RecPromptData>();
    if (LoadPromptFile(files_, dataPath_ + "prompts.dat", *table))
      defaults_.assign(table->Texts.begin(), table->Texts.end());
  }
  auto theme = std::make_unique<RecPromptData>();
  if (defaults_.empty() || !LoadPromptFile(files_, prompts, *theme)) return size + 1;
  int64_t bytes = 0;
  for (size_t i = 0; i < theme->Texts.size(); ++i)
    if (theme->Texts[i] != defaults_[i]) bytes += static_cast<int64_t>(theme->Texts[i].size()) + 1;
  return bytes;
}

ThemeMove ThemeMoves::Next(const ThemeRecord& record) {
  ThemeMove move;
  move.name = StrText(record.FileName);
  if (move.name.empty()) return move;
  if (!UsableThemeName(move.name)) {
    move.fate = ThemeMove::Fate::kSkipped;
    return move;
  }
  move.fate = ThemeMove::Fate::kMoved;
  move.themeDir = systemPath_ + "themes/" + LowerCaseText(move.name) + "/";
  if (made_.count(move.themeDir) != 0) seesEarlierMoves_ = true;
  for (const char* sub : {"", "text/", "menus/", "scripts/"}) move.directories.push_back(move.themeDir + sub);
  made_.insert(move.directories.begin(), move.directories.end());

  // The copies in the run's order, up to the first that cannot be made; the prompt file last.
  std::vector<std::optional<FileStatus>> opened;  // by move.files
  const bool copied = BringDirectory(move, StrText(record.TextPath), move.themeDir + "text/", opened) &&
                      BringDirectory(move, StrText(record.MenuPath), move.themeDir + "menus/", opened) &&
                      BringDirectory(move, StrText(record.ScriptPath), move.themeDir + "scripts/", opened);
  move.prompts = dataPath_ + move.name + ".txt";
  const std::string newPrompts = move.themeDir + "prompts.txt";
  if (copied && !CopyableSource(files_, move.prompts, sourceTest_)) {
    move.fate = ThemeMove::Fate::kKept;
    move.reason = CopyProblem(move.prompts, newPrompts).second;
  }
  // The prompt file reduced is the copy, else one the theme's directory holds from before.
  move.reducedFrom = move.fate == ThemeMove::Fate::kMoved ? move.prompts : newPrompts;
  FileStatus st;
  if (files_.StatusOf(move.reducedFrom, true, st) == 0 && st.kind == FileStatus::Kind::kRegular)
    move.promptsBytes = st.size;
  move.iniBytes = static_cast<int64_t>(ThemeIniText(record).size());

  if (move.fate == ThemeMove::Fate::kMoved) {
    // The sources the probe opened by their own names, as views of the move's own strings.
    std::unordered_set<std::string_view> probed;
    for (size_t i = 0; i < move.files.size(); ++i)
      if (opened[i]) probed.insert(move.files[i].source);
    move.removals.push_back(Removal(StrText(record.TextPath), probed));
    move.removals.push_back(Removal(StrText(record.MenuPath), probed));
    move.removals.push_back(Removal(StrText(record.ScriptPath), probed));
  }
  // A file whose old name the rung erases takes a second name where it can; any other is copied, so that no new
  // file shares its bytes with one that stays.
  std::map<std::string, Place> places;
  for (size_t i = 0; i < move.files.size(); ++i)
    move.files[i].secondName =
        erased_.count(move.files[i].source) != 0 && TakesSecondName(move.files[i], opened[i], places);
  return move;
}

}  // namespace kelvor
