#include "themes/theme_data.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "config/config_updates.h"
#include "lib/board_rights.h"
#include "lib/file_copy.h"
#include "lib/file_errors.h"
#include "lib/file_failure.h"
#include "lib/file_system.h"
#include "lib/paths.h"
#include "lib/record_io.h"
#include "lib/text.h"
#include "lib/transaction.h"
#include "themes/prompt_file.h"
#include "themes/theme_ini.h"
#include "themes/theme_record.h"

namespace kelvor {
namespace {

enum class CopyOutcome { kCopied, kSourceRefused, kWriteFailed };

// The copy opens its source for reading and writing, so a source that refuses that (a file the process may only
// read) is not copied, whichever way the copy would be made; nor is one the board's user could not read, when the
// run has more rights than that user (board_rights.h).
bool CopyableSource(FileSystem& files, const std::string& source) {
  InputFile probe(files, 1);
  return probe.Open(source, true) == kFileOk && MayReadForBoard(files, source, R_OK, "open") == 0;
}

// Copies source beside target (the copy's own staged name) and records the rename for the commit. Where `links` is
// given and the source can take a second name instead (LinkFileAsCopy), the staged file is that name and the pair is
// noted in `links`; in a directory the rung made itself, that name is the target's own, which needs no rename. A
// source that cannot be opened is the old data's problem and is reported as such, before anything staged for the
// target earlier is touched; anything else that stops the copy is a failure to write the new tree.
CopyOutcome StageFileCopy(Run& run, const std::string& source, const std::string& target, bool keepTime,
                          std::vector<LinkedCopy>* links) {
  if (!CopyableSource(run.files, source)) return CopyOutcome::kSourceRefused;
  const std::string dest = CutFileName(target);
  Transaction& transaction = run.transaction;
  if (links && keepTime && transaction.InNewDirectory(dest) &&
      LinkFileAsCopy(run.files, source, dest, transaction.OwnerForNewFileAt(dest))) {
    links->push_back({source, dest, dest});
    transaction.Placed(dest);
    return CopyOutcome::kCopied;
  }
  const std::string staged = StagedNameFor(dest);
  // A directory where the copy belongs cannot be replaced at the commit.
  if (!CanReplaceOrErase(run.files, dest)) return CopyOutcome::kWriteFailed;
  transaction.ClaimStagedName(staged);
  if (links && keepTime && LinkFileAsCopy(run.files, source, staged, dest)) {
    links->push_back({source, staged, dest});
    transaction.ReplaceBySecondName(staged, dest);
    return CopyOutcome::kCopied;
  }
  if (CopyFile(run.files, source, staged, keepTime, dest)) {
    transaction.Replace(staged, dest, true);
    return CopyOutcome::kCopied;
  }
  run.files.Erase(staged);
  return CopyOutcome::kWriteFailed;
}

struct DirectoryEntry {
  std::string name;
  bool isDirectory;  // a directory or a link to one
};

// Every entry of dir (ending with "/") but "." and "..", in the order of the listing. False when it cannot be
// listed.
bool ListDirectory(FileSystem& files, const std::string& dir, std::vector<DirectoryEntry>& entries) {
  if (HasZeroByte(dir)) return false;
  std::vector<ListedEntry> listed;
  if (files.List(dir, listed) != 0) return false;
  for (ListedEntry& e : listed) {
    // The listing tells most types itself; a link (or a file system that does not say) is looked up.
    const bool isDirectory = e.kind == ListedEntry::Kind::kDirectory ||
                             ((e.kind == ListedEntry::Kind::kLink || e.kind == ListedEntry::Kind::kUnknown) &&
                              DirExists(files, dir + e.name));
    entries.push_back({std::move(e.name), isDirectory});
  }
  return true;
}

std::string RealPathOf(FileSystem& files, const std::string& path) {
  std::string resolved;
  if (path.empty() || files.RealPath(path, resolved) != 0) return {};
  return resolved;
}

// The installation root, the data directory, the directory of kelvor.dat and everything in the themes tree hold
// files that must stay, whatever a theme record names as its old directory.
bool HoldsInstallationFiles(const Run& run, const std::string& path) {
  const std::string real = RealPathOf(run.files, path);
  if (real.empty()) return false;
  for (const std::string& kept : {run.SystemPath(), run.DataPath(), std::string(".")})
    if (real == RealPathOf(run.files, kept)) return true;
  const std::string themes = RealPathOf(run.files, run.SystemPath() + "themes");
  return !themes.empty() && (real == themes || real.rfind(themes + "/", 0) == 0);
}

// True when the directory (links resolved) lies below the installation root or the data directory, compared as
// directories (device and inode), so that a root named through a link or a bind mount is still found.
bool InsideInstallation(const Run& run, const std::string& path) {
  std::string real = RealPathOf(run.files, path);
  if (real.empty()) return true;  // nothing there to empty: the removal reports it as before
  FileStatus root, data;
  const std::string systemPath = run.SystemPath(), dataPath = run.DataPath();
  const bool haveRoot = run.files.StatusOf(systemPath.empty() ? "." : systemPath.c_str(), true, root) == 0;
  const bool haveData = run.files.StatusOf(dataPath.empty() ? "." : dataPath.c_str(), true, data) == 0;
  while (real.size() > 1) {
    real = DirectoryOf(real);
    FileStatus st;
    if (run.files.StatusOf(real, true, st) != 0) return false;
    auto same = [&st](const FileStatus& d) { return st.device == d.device && st.inode == d.inode; };
    if ((haveRoot && same(root)) || (haveData && same(data))) return true;
  }
  return false;
}

bool RemovalRecorded(const Run& run, const std::string& dir) {
  const auto& ops = run.transaction.Ops();
  return std::any_of(ops.begin(), ops.end(),
                     [&](const StagedOp& op) { return op.kind == StagedOp::kRemoveDir && op.path == dir; });
}

// Records the erase of every plain file of dir (ending with "/") whose name does not begin with "."; true when that
// leaves the directory empty.
bool RecordPlainFileErases(Run& run, const std::string& dir) {
  std::vector<DirectoryEntry> entries;
  if (!ListDirectory(run.files, dir, entries)) return false;
  // A file that cannot be erased stays, like a dot-file or a subdirectory does: one in a directory that cannot be
  // written, or one the commit could not erase (immutable or append-only, or in such a directory).
  const bool erasable = run.files.Accessible(dir, W_OK | X_OK) == 0;
  bool emptied = erasable;
  ApplyTest test(run.files);
  for (const auto& [name, isDirectory] : entries) {
    // A name longer than the file layer takes would be cut and name another file; it stays.
    if (name[0] == '.' || (dir + name).size() > kMaxFileName || isDirectory || !erasable ||
        test.Refusal({StagedOp::kErase, dir + name, {}, 0, {}}, true)) {
      emptied = false;
      continue;
    }
    run.transaction.Erase(dir + name, true);  // tested above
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

bool CreateThemeDirectories(Run& run, const std::string& themeDir) {
  for (const char* sub : {"", "text/", "menus/", "scripts/"}) {
    const std::string dir = themeDir + sub;
    if (!run.transaction.CreateDirectory(dir)) return false;  // the failure is noted
  }
  return true;
}

// The four copies of one theme, stopping at the first that fails. False when one failed (its lines are printed; a
// failure to write also marks the rung's transaction).
bool CopyThemeFiles(Run& run, const ThemeRecord& record, const std::string& themeDir, std::vector<LinkedCopy>& links) {
  const std::string systemPath = run.SystemPath();
  if (!CopyDirectoryFiles(run, StrText(record.TextPath), themeDir + "text/", systemPath, &links)) return false;
  if (!CopyDirectoryFiles(run, StrText(record.MenuPath), themeDir + "menus/", systemPath, &links)) return false;
  if (!CopyDirectoryFiles(run, StrText(record.ScriptPath), themeDir + "scripts/", systemPath, &links)) return false;
  const std::string prompts = run.DataPath() + StrText(record.FileName) + ".txt";
  switch (StageFileCopy(run, prompts, themeDir + "prompts.txt", false, nullptr)) {
    case CopyOutcome::kCopied:
      return true;
    case CopyOutcome::kSourceRefused:
      return false;
    case CopyOutcome::kWriteFailed:
      break;
  }
  return run.IoFailure("UNABLE TO COPY " + prompts + " TO " + themeDir + "prompts.txt");
}

// A linked copy whose old name is not erased by this rung (its theme kept, its directory not emptied, a dot-file)
// would go on sharing its bytes with the old file: it is made a copy of its own.
bool UnshareLinksToKeptFiles(Run& run, const std::vector<LinkedCopy>& links) {
  std::unordered_set<std::string> erased;
  for (const StagedOp& op : run.transaction.Ops())
    if (op.kind == StagedOp::kErase) erased.insert(op.path);
  for (const LinkedCopy& link : links) {
    FileStatus staged, source;
    if (erased.count(link.source) != 0) continue;
    // A later file staged under the same name (two themes bringing one tool file) replaced the link: it wins.
    if (run.files.StatusOf(link.staged, false, staged) != 0 || run.files.StatusOf(link.source, false, source) != 0 ||
        staged.inode != source.inode || staged.device != source.device)
      continue;
    run.files.Erase(link.staged);
    if (!CopyFile(run.files, link.source, link.staged, true, link.target)) {
      run.files.Erase(link.staged);
      return run.IoFailure("UNABLE TO COPY " + link.source + " TO " + link.target);
    }
    run.transaction.MustBeDurable(link.staged);  // its bytes are this run's now
  }
  return true;
}

}  // namespace

bool IsToolFile(const std::string& name) {
  const std::string upper = UpperCaseText(name);
  return upper == "DRIX" || upper == "TARQ" || upper == "DRIX.INI";
}

bool UsableThemeName(const std::string& name) {
  return name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool CopyDirectoryFiles(Run& run, const std::string& source, const std::string& target, const std::string& toolDir,
                        std::vector<LinkedCopy>* links) {
  if (!DirExists(run.files, source) || !DirExists(run.files, target)) {
    run.console.PrintLine("Directory does not exist: " + source + " > " + target);
    return false;
  }
  const std::string from = AddTrailingSlash(source), to = AddTrailingSlash(target);
  std::vector<DirectoryEntry> entries;
  if (MayReadForBoard(run.files, from, R_OK | X_OK, "list") != 0 || !ListDirectory(run.files, from, entries)) {
    run.console.PrintLine("Cannot copy " + from);
    return false;
  }
  for (const auto& [name, isDirectory] : entries) {
    if (isDirectory) continue;
    const std::string dest = (!toolDir.empty() && IsToolFile(name) ? toolDir : to) + name;
    // A name the file layer would cut to 255 characters names another file: such a file cannot be copied.
    if ((from + name).size() > kMaxFileName || dest.size() > kMaxFileName) {
      run.console.PrintLine("Cannot copy " + from + name);
      return false;
    }
    switch (StageFileCopy(run, from + name, dest, true, links)) {
      case CopyOutcome::kCopied:
        continue;
      case CopyOutcome::kSourceRefused:
        run.console.PrintLine("Cannot copy " + from + name);
        return false;
      case CopyOutcome::kWriteFailed:
        return run.IoFailure("UNABLE TO COPY " + from + name + " TO " + dest);
    }
  }
  return true;
}

void RemoveOldThemeDir(Run& run, const std::string& path) {
  if (!path.empty() && HoldsInstallationFiles(run, path)) {
    run.console.PrintLine("Not removed, it holds files of the installation: " + path);
    return;
  }
  // A damaged or hand-edited record may name any directory of the machine: only the installation's own are emptied.
  // Its files were copied, so nothing is lost by leaving it.
  if (!path.empty() && !InsideInstallation(run, path)) {
    run.console.PrintLine("Not removed, it is outside the installation: " + path);
    return;
  }
  const std::string dir = WithoutTrailingSlashes(path);
  // A directory shared with a theme removed earlier in this pass is gone by then: nothing more to do, and it
  // cannot be removed again.
  const bool emptied =
      !path.empty() && !RemovalRecorded(run, dir) && RecordPlainFileErases(run, AddTrailingSlash(path));
  if (emptied && CanRemoveDirectory(run.files, dir)) {
    run.transaction.RemoveDirectory(dir);
    return;
  }
  run.console.PrintLine("Unable to remove: " + path);
  run.console.PrintLine("You may have subdirectories that need to be manually moved");
}

Outcome ConvertThemeData(Run& run) {
  Transaction& transaction = run.transaction;
  auto failed = [&run](std::string_view line) {
    run.IoFailure(line);
    return Outcome::Failure();
  };
  const std::string systemPath = run.SystemPath(), dataPath = run.DataPath();
  run.console.PrintLine("- Converting theme data (" + systemPath + ":" + dataPath + ")");
  run.console.PrintLine();

  const std::string themesDir = systemPath + "themes";
  if (!transaction.CreateDirectory(themesDir)) return failed("Cannot create themes directory");

  const std::string themeFile = dataPath + "theme.dat";
  InputFile records(run.files, kThemeRecordSize * 16);
  const uint16_t openCode = records.Open(themeFile, true);
  if (openCode != kFileOk) {
    run.console.PrintLine("Cannot open themes");
    if (openCode == kFileNotFound) return Outcome::Success();  // nothing to convert
    return failed({});
  }

  uint8_t bytes[kThemeRecordSize];
  std::vector<uint32_t> keptThemes;  // record numbers of the themes whose copy failed
  std::vector<LinkedCopy> links;     // theme files staged as second names of their old files
  bool everyThemeMoved = true;       // no theme was kept or skipped: theme.dat holds nothing more
  uint32_t number = 0;
  while (records.ReadRecord(bytes, sizeof bytes)) {
    ++number;
    const ThemeRecord record = ThemeRecord::FromBytes(bytes);
    const std::string fileName = StrText(record.FileName);
    if (fileName.empty()) continue;
    if (!UsableThemeName(fileName)) {
      run.console.PrintLine("    - Skipped: " + fileName +
                            " (not usable as a directory name; nothing of it is converted or removed)");
      everyThemeMoved = false;
      continue;
    }
    run.console.PrintLine("    - Converting: " + fileName);
    const std::string themeDir = themesDir + "/" + LowerCaseText(fileName) + "/";
    if (!CreateThemeDirectories(run, themeDir)) {
      run.console.PrintLine("Unable to create directory structure at: " + themeDir);
      return Outcome::Fatal(1);
    }
    run.console.PrintLine("       - Copy theme files (may take a few minutes)");
    if (!CopyThemeFiles(run, record, themeDir, links)) {
      if (transaction.IoFailed()) return Outcome::Failure();
      run.console.PrintLine("Error copying files. You may need to restore backup");
      keptThemes.push_back(number);
      everyThemeMoved = false;
    }
    run.console.PrintLine("       - Updating theme prompts");
    if (!UpdateThemePrompts(run, dataPath + "prompts.dat", themeDir + "prompts.txt"))
      return failed("UNABLE TO UPDATE " + themeDir + "prompts.txt");
    if (WriteThemeIni(run, themeDir + "theme.ini", record) != kFileOk || transaction.IoFailed())
      return failed("UNABLE TO WRITE " + themeDir + "theme.ini");
  }
  if (records.Error() != kFileOk) {
    run.console.PrintLine("Critical error while reading theme.dat");
    records.Close();
    return Outcome::Fatal(1);
  }
  records.Close();

  run.console.PrintLine("   - Updating/removing old theme data");
  // theme.dat is read again from its start; the removals take effect only when the rung commits.
  if (records.Open(themeFile, true) != kFileOk) return failed("Critical error while reading theme.dat");
  number = 0;
  while (records.ReadRecord(bytes, sizeof bytes)) {
    ++number;
    const ThemeRecord record = ThemeRecord::FromBytes(bytes);
    const std::string fileName = StrText(record.FileName);
    if (fileName.empty() || !UsableThemeName(fileName)) continue;
    if (std::find(keptThemes.begin(), keptThemes.end(), number) != keptThemes.end()) {
      // Not everything of it reached its new directory: all its old files stay for the operator.
      run.console.PrintLine("    - Kept old files of: " + fileName);
      continue;
    }
    RemoveOldThemeDir(run, StrText(record.TextPath));
    RemoveOldThemeDir(run, StrText(record.MenuPath));
    RemoveOldThemeDir(run, StrText(record.ScriptPath));
    transaction.Erase(CutFileName(dataPath + fileName + ".txt"));
  }
  if (records.Error() != kFileOk) return failed("Critical error while reading theme.dat");
  records.Close();
  // A theme left behind keeps its record too: the paths the operator needs to finish its move are only there.
  if (everyThemeMoved) transaction.Erase(themeFile);
  if (!UnshareLinksToKeptFiles(run, links)) return Outcome::Failure();
  run.console.PrintLine();

  return UpdateConfigA44(run);
}

void PlanThemeData(Planner& planner) { (void)planner; }  // TEMPORARY until the theme move lands

}  // namespace kelvor
