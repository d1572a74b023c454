#include "themes/theme_data.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "config/config_file.h"
#include "config/config_updates.h"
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
#include "themes/theme_move.h"
#include "themes/theme_record.h"
#include "themes/theme_record_update.h"

namespace kelvor {
namespace {

// Copies source beside target (the copy's own staged name) and records the rename for the commit. Where `links` is
// given and the source can take a second name instead (LinkFileAsCopy), the staged file is that name and the pair is
// noted in `links`; in a directory the rung made itself, that name is the target's own, which needs no rename. The
// source passed the copy's tests when its theme's move was worked out (ThemeMoves, by the open the copy makes), just
// before; anything that stops the copy now is a failure to write the new tree. False then.
bool StageFileCopy(Run& run, const std::string& source, const std::string& target, bool keepTime,
                   std::vector<LinkedCopy>* links) {
  const std::string dest = CutFileName(target);
  Transaction& transaction = run.transaction;
  FileStatus linked;
  if (links && keepTime && transaction.InNewDirectory(dest) &&
      LinkFileAsCopy(run.files, source, dest, transaction.OwnerForNewFileAt(dest), &linked)) {
    links->push_back({source, dest, dest});
    transaction.Placed(dest);
    transaction.GaveSecondName(source, dest, dest, linked);
    return true;
  }
  const std::string staged = StagedNameFor(dest);
  // A directory where the copy belongs cannot be replaced at the commit.
  if (!CanReplaceOrErase(run.files, dest)) return false;
  transaction.ClaimStagedName(staged);
  if (links && keepTime && LinkFileAsCopy(run.files, source, staged, dest, &linked)) {
    links->push_back({source, staged, dest});
    transaction.ReplaceBySecondName(staged, dest);
    transaction.GaveSecondName(source, staged, dest, linked);
    return true;
  }
  if (CopyFile(run.files, source, staged, keepTime, dest)) {
    transaction.Replace(staged, dest, true);
    return true;
  }
  run.files.Erase(staged);
  return false;
}

bool CreateThemeDirectories(Run& run, const ThemeMove& move) {
  for (const std::string& dir : move.directories)
    if (!run.transaction.CreateDirectory(dir)) return false;  // the failure is noted
  return true;
}

// The copies of one theme's move, stopping where the move foresaw the first that fails, or at one that fails
// unforeseen. False when one failed (its lines are printed; a failure to write also marks the rung's transaction).
bool CopyThemeFiles(Run& run, const ThemeMove& move, std::vector<LinkedCopy>& links) {
  for (const ThemeFile& file : move.files)
    if (!StageFileCopy(run, file.source, file.target, true, file.secondName ? &links : nullptr))
      return run.IoFailure("UNABLE TO COPY " + file.source + " TO " + file.target);
  if (move.fate == ThemeMove::Fate::kKept) {
    if (!move.failureLine.empty()) run.console.PrintLine(move.failureLine);
    return false;
  }
  const std::string prompts = move.themeDir + "prompts.txt";
  if (StageFileCopy(run, move.prompts, prompts, false, nullptr)) return true;
  return run.IoFailure("UNABLE TO COPY " + move.prompts + " TO " + prompts);
}

// Records the removal pass's work on one old theme directory for the rung's commit: the erases of its plain files,
// then the directory's removal, or the lines that say why it stays.
void RemoveOldThemeDir(Run& run, const ThemeDirRemoval& removal) {
  for (const std::string& file : removal.erases) run.transaction.Erase(file, true);  // tested by the move
  if (!removal.removed.empty()) run.transaction.RemoveDirectory(removal.removed);
  for (const std::string& line : removal.lines) run.console.PrintLine(line);
}

// A linked copy whose old name is not erased by this rung (its theme kept, its directory not emptied, a dot-file)
// would go on sharing its bytes with the old file: it is made a copy of its own.
bool UnshareLinksToKeptFiles(Run& run, const std::vector<LinkedCopy>& links) {
  // Views of the rung's operations, which the loop adds none to.
  std::unordered_set<std::string_view> erased;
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
  return name != "." && name != ".." && name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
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
  // The moves record by record: as the rung's plan worked them out, else worked out here as the copies go.
  auto* workedOut = dynamic_cast<ThemeMovesWorkedOut*>(run.workedOut);
  std::unique_ptr<ThemeMovesWorkedOut> ownMoves;
  if (!workedOut) workedOut = (ownMoves = std::make_unique<ThemeMovesWorkedOut>(run.files, systemPath, dataPath)).get();
  std::vector<ThemeMove>& moves = workedOut->moves;
  // What the moves the plan worked out stage: a copy or a second name per file, the prompt files and theme.ini, the
  // removal pass's erases and removals (an upper bound: a second name placed in a new directory is no operation).
  if (!moves.empty()) {
    size_t ops = 1;
    for (const ThemeMove& move : moves) {
      ops += move.files.size() + 8;
      for (const ThemeDirRemoval& removal : move.removals) ops += removal.erases.size() + 1;
    }
    transaction.ReserveOps(ops);
  }
  uint32_t number = 0;
  while (records.ReadRecord(bytes, sizeof bytes)) {
    ++number;
    const ThemeRecord record = ThemeRecord::FromBytes(bytes);
    if (number > moves.size()) moves.push_back(workedOut->planned.Next(record));
    const ThemeMove& move = moves[number - 1];
    const std::string& fileName = move.name;
    if (move.fate == ThemeMove::Fate::kNone) continue;
    if (move.fate == ThemeMove::Fate::kSkipped) {
      run.console.PrintLine("    - Skipped: " + fileName +
                            " (not usable as a directory name; nothing of it is converted or removed)");
      everyThemeMoved = false;
      continue;
    }
    run.console.PrintLine("    - Converting: " + fileName);
    const std::string& themeDir = move.themeDir;
    if (!CreateThemeDirectories(run, move)) {
      run.console.PrintLine("Unable to create directory structure at: " + themeDir);
      return Outcome::Fatal(1);
    }
    run.console.PrintLine("       - Copy theme files (may take a few minutes)");
    if (!CopyThemeFiles(run, move, links)) {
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
    if (number > moves.size()) break;  // the records the first pass worked on
    const ThemeMove& move = moves[number - 1];
    const std::string& fileName = move.name;
    if (move.fate == ThemeMove::Fate::kNone || move.fate == ThemeMove::Fate::kSkipped) continue;
    if (std::find(keptThemes.begin(), keptThemes.end(), number) != keptThemes.end()) {
      // Not everything of it reached its new directory: all its old files stay for the operator.
      run.console.PrintLine("    - Kept old files of: " + fileName);
      continue;
    }
    for (const ThemeDirRemoval& removal : move.removals) RemoveOldThemeDir(run, removal);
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

void PlanThemeData(Planner& planner) {
  FileSystem& files = planner.Files();
  const std::string systemPath = planner.SystemPath(), dataPath = planner.DataPath();
  const std::string themesDir = systemPath + "themes";
  if (!DirExists(files, themesDir)) planner.MakesDirectory(themesDir);
  const std::string themeFile = dataPath + "theme.dat";
  // Missing: nothing to convert; a directory or FIFO there cannot be opened, and the run stops.
  if (!planner.Reads(themeFile, Access::kReadWrite, IfNot::kSkipped, "Cannot open themes", IfNot::kEndsRun)) return;
  ThemeRecordsAsOfA19 records(files, planner.StartRevision());
  if (records.Open(themeFile) != kFileOk) return;

  // The run's own plan probes as the copy does, and hands its moves to the conversion; the check's writes nothing.
  auto workedOut = std::make_unique<ThemeMovesWorkedOut>(files, systemPath, dataPath,
                                                         planner.IsTheRuns() ? SourceTest::kOpen : SourceTest::kAccess);
  ThemeMoves& planned = workedOut->planned;
  ReducedPromptSizes reduced(files, dataPath);
  std::vector<ThemeMove>& moves = workedOut->moves;
  std::set<std::string> made;
  bool everyThemeMoved = true;
  ThemeRecord record{};
  while (records.Next(record)) {
    const ThemeMove& move = moves.emplace_back(planned.Next(record));
    const std::string quoted = "\"" + move.name + "\"";
    if (move.fate == ThemeMove::Fate::kNone) continue;
    everyThemeMoved = everyThemeMoved && move.fate == ThemeMove::Fate::kMoved;
    if (move.fate == ThemeMove::Fate::kSkipped) {
      planner.Skips("The theme " + quoted + " is not usable as a directory name: a run prints \"    - Skipped: " +
                    move.name + " (not usable as a directory name; nothing of it is converted or removed)\"");
      continue;
    }
    for (const std::string& dir : move.directories)
      if (!DirExists(files, dir) && made.insert(dir).second) planner.MakesDirectory(dir);
    // What the move looked up already: its sources as the probe opened them, and nothing yet in a directory the rung
    // makes.
    for (const ThemeFile& file : move.files) {
      if (file.probed) planner.Knows(file.source, file.bytes);
      if (made.count(AddTrailingSlash(DirectoryOf(file.target))) != 0) planner.Knows(file.target, -1);
    }
    if (made.count(move.themeDir) != 0)
      for (const char* file : {"prompts.txt", "prompts.bak", "theme.ini"}) planner.Knows(move.themeDir + file, -1);
    for (const ThemeFile& file : move.files) {
      planner.Reads(file.source, Access::kReadWrite, IfNot::kSkipped, "Cannot copy " + file.source);
      if (file.secondName)
        planner.Links(file.source, file.target);
      else
        planner.Writes(file.target, file.bytes, {}, file.source);
    }
    const std::string prompts = move.themeDir + "prompts.txt";
    if (move.fate == ThemeMove::Fate::kKept) {
      planner.Skips("The theme " + quoted + ": " + move.reason +
                    ": a run prints \"Error copying files. You may need to restore backup\" and keeps its old files");
    } else {
      planner.Reads(move.prompts, Access::kReadWrite);
      planner.Writes(prompts, move.promptsBytes, {}, move.prompts);
    }
    // The prompt file's backup and the reduced file that replaces it (the theme's lines that differ from the
    // defaults); the copy the reduced file supersedes is gone before the next theme's.
    if (move.promptsBytes >= 0) {
      planner.Reads(dataPath + "prompts.dat", Access::kRead);
      planner.Writes(move.themeDir + "prompts.bak", move.promptsBytes);
      planner.Writes(prompts, reduced.Of(move.reducedFrom, move.promptsBytes), StagedNameFor(prompts + ".reduced"));
    }
    planner.Writes(move.themeDir + "theme.ini", move.iniBytes);
  }
  if (records.Error() != kFileOk) {
    planner.Fails(themeFile, "Critical error while reading theme.dat", IfNot::kEndsRun);
    return;
  }
  // The removal pass: the old directories of the themes moved, their prompt files, and theme.dat once it holds
  // nothing more.
  for (const ThemeMove& move : moves) {
    if (move.fate != ThemeMove::Fate::kMoved) continue;
    for (const ThemeDirRemoval& removal : move.removals) {
      for (const std::string& file : removal.erases) planner.Erases(file);
      if (!removal.removed.empty()) planner.RemovesDirectory(removal.removed);
      if (!removal.lines.empty()) {
        std::string said;
        for (const std::string& line : removal.lines) said += (said.empty() ? "\"" : " \"") + line + "\"";
        planner.Skips("The old theme directory " + removal.path + " of \"" + move.name + "\" stays: a run prints " +
                      said);
      }
    }
    planner.Erases(CutFileName(move.prompts));
  }
  if (everyThemeMoved) planner.Erases(themeFile);
  // 1.12 A44: the configuration record.
  planner.Reads(kConfigFileName, Access::kReadWrite, IfNot::kFails, "CANNOT OPEN KELVOR.DAT");
  planner.ConfigRecord(kConfigRecordSize);
  if (!planned.SeesEarlierMoves()) planner.HandOver(std::move(workedOut));
}

}  // namespace kelvor
