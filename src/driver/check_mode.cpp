#include "driver/check_mode.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "areas/base_records.h"
#include "driver/board_at_work.h"
#include "driver/free_space.h"
#include "driver/installation_files.h"
#include "driver/installation_lock.h"
#include "driver/preflight.h"
#include "lib/config_header.h"
#include "lib/file_entries.h"
#include "lib/file_errors.h"
#include "lib/file_failure.h"
#include "lib/journal.h"
#include "lib/paths.h"
#include "lib/record_io.h"
#include "lib/run.h"
#include "lib/text.h"
#include "lib/transaction.h"
#include "themes/theme_data.h"
#include "themes/theme_record.h"
#include "themes/theme_record_update.h"

namespace kelvor {
namespace {

using Severity = Finding::Severity;

std::string Reason(int err) { return std::strerror(err); }

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Why the commit could not apply an operation (ApplyTest), as a finding says it.
std::string RefusalText(const ApplyRefusal& refusal) {
  switch (refusal.what) {
    case ApplyRefusal::What::kDirectory:
      return "it is a directory";
    case ApplyRefusal::What::kDirectoryNotWritable:
      return refusal.Detail() + " (" + Reason(refusal.err) + ")";
    case ApplyRefusal::What::kLocked:
    case ApplyRefusal::What::kDirectoryLocked:
      return refusal.Detail() + " (chattr)";
    default:
      return Reason(refusal.err);
  }
}

// The check of one installation. It only reads: every file is looked at with a status, an access test, a listing
// or an open for reading; the lock is taken without waiting and given back before the summary.
class Check {
 public:
  Check(const Ladder& ladder, FileSystem& files, Console& console)
      : ladder_(ladder), files_(files), console_(console), transaction_(files) {}

  int Main();

 private:
  void Add(Severity severity, std::string text) {
    if (said_.insert(text).second) findings_.push_back({severity, std::move(text)});
  }
  void Error(std::string text) { Add(Severity::kError, std::move(text)); }
  void Warning(std::string text) { Add(Severity::kWarning, std::move(text)); }
  void Note(std::string text) { Add(Severity::kNote, std::move(text)); }
  // Each file's problem is reported once, at the first step it would stop.
  bool FirstTime(const std::string& path, const char* problem) { return reported_.insert(path + '\n' + problem).second; }

  void CheckLock();
  bool LoadHeader();
  // The revision the rungs start from: kelvor.dat's, or the one an unfinished step would stamp.
  std::string CheckJournal();
  void CheckBoardAtWork(const std::string& revision);
  void CheckRung(const Rung& rung);

  // A file the step opens for reading (and writing, as the record conversions open their old files). False when it
  // is missing (`required`: that stops the step) or cannot be opened.
  bool Opens(const std::string& path, bool readWrite, bool required = false);
  // A file the step stages beside and renames over (or erases) at its commit: no directory there, and its
  // directory writable.
  void Replaceable(const std::string& path);
  // Opens() and Replaceable() of a file the step rewrites when it is there.
  void Rewritable(const std::string& path) {
    if (Opens(path, true)) Replaceable(path);
  }
  bool IsFile(const std::string& path);
  // The directory exists, or it and its missing parents can be made.
  bool DirectoryCreatable(const std::string& path);

  // Bases whose FileName leads out of the installation's directories: the step stops on them.
  void CheckBaseNames();
  void CheckFirstRung();
  void CheckScanSettings();
  void CheckThemes();
  // The first problem that would keep a theme's files from being copied, or empty.
  std::string ThemeCopyProblem(const ThemeRecord& record, const std::string& themeDir);

  int Summary();

  const Ladder& ladder_;
  FileSystem& files_;
  Console& console_;
  Transaction transaction_;  // handed to the free-space check; nothing is staged in it
  ApplyTest applyTest_{files_};
  ConfigHeader header_;
  std::string data_, step_;
  pid_t lockHolder_ = 0;       // another run of the updater at work, when it is known
  std::string startRevision_;  // the revision the run starts from
  std::string from_;           // the revision the step being checked starts from
  std::vector<Finding> findings_;
  std::set<std::string> said_, reported_;
};

void Check::CheckLock() {
  InstallationLock lock(files_);
  switch (lock.Take()) {
    case InstallationLock::Result::kTaken:
      break;  // given back at once
    case InstallationLock::Result::kHeld:
      lockHolder_ = lock.holder();
      Error("Another run of the updater" +
            (lock.holder() > 0 ? " (process " + std::to_string(lock.holder()) + ")" : std::string()) +
            " is working on this installation: a run would not start until it has ended");
      break;
    case InstallationLock::Result::kFailed:
      Error("The installation directory cannot be locked for a run (" + LastFileFailure().reason +
            "): a run would not start");
      break;
  }
}

bool Check::LoadHeader() {
  InputFile config(files_, ConfigHeader::kSize);
  if (const uint16_t code = config.Open(kConfigFileName); code != kFileOk) {
    Error(code == kFileNotFound ? "KELVOR.DAT is not in this directory: run this in the root Kelvor directory"
                                : "KELVOR.DAT cannot be opened (" + LastFileFailure().reason + ")");
    return false;
  }
  const size_t got = config.Read(header_.bytes.data(), header_.bytes.size());
  if (config.Error() != kFileOk) {
    Error("KELVOR.DAT cannot be read (" + LastFileFailure().reason + ")");
    return false;
  }
  if (got < ConfigHeader::kSize) {
    Error("KELVOR.DAT is too short (" + std::to_string(got) + " bytes, at least 341 needed): it is damaged");
    return false;
  }
  // A run opens it for reading and writing, and replaces it at every stamp.
  if (const int err = files_.Accessible(kConfigFileName, R_OK | W_OK); err != 0)
    Error("KELVOR.DAT cannot be opened for reading and writing (" + Reason(err) +
          "): a run would stop with \"Error opening KELVOR.DAT run this in root Kelvor directory\"");
  if (const int err = files_.Accessible(".", W_OK | X_OK); err != 0)
    Error("The installation directory cannot be written (" + Reason(err) +
          "): no step could stamp its revision into KELVOR.DAT");
  return true;
}

std::string Check::CheckJournal() {
  std::string revision = header_.DataVersion();
  std::string bytes;
  const uint16_t code = ReadFileBytes(files_, kJournalFileName, bytes);
  if (code == kFileNotFound) return revision;
  if (code != kFileOk) {
    Error(std::string(kJournalFileName) + ", left by an earlier run, cannot be read (" + LastFileFailure().reason +
          "): a run would stop");
    return revision;
  }
  std::vector<StagedOp> ops;
  std::optional<JournalIdentity> identity;
  if (!DecodeJournal(bytes, ops, identity)) {
    Warning(std::string(kJournalFileName) +
            " is the torn journal of an interrupted run: a run would remove it; nothing of it was applied");
    return revision;
  }
  if (uint8_t kind = 0; !KnownOperations(ops, &kind)) {
    Error(std::string(kJournalFileName) + ", left by an earlier run, holds an operation of kind " +
          std::to_string(kind) + ", which this version of the updater does not know: a run would stop and leave it");
    return revision;
  }
  std::string config;
  if (identity && ReadFileBytes(files_, kConfigFileName, config) == kFileOk) {
    const uint64_t sum = ChecksumOf(config);
    if (sum != identity->fromSum && sum != identity->toSum) {
      Error(std::string(kJournalFileName) + " is a stale journal of the step v" + identity->from + " -> v" +
            identity->to + " that does not belong to this KELVOR.DAT (v" + revision +
            "): a run would remove it and its staged files without applying them. Was a backup restored over an "
            "interrupted run? Make sure this is the KELVOR.DAT you mean to convert");
      return revision;
    }
  }
  const std::string step = identity ? " (v" + identity->from + " -> v" + identity->to + ")" : std::string();
  for (const StagedOp& op : ops)
    if (const ApplyRefusal refusal = applyTest_.Refusal(op)) {
      Error(std::string(kJournalFileName) + ": the step" + step + " an earlier run left unfinished cannot be " +
            "completed: " + (op.kind == StagedOp::kReplace ? op.target : op.path) + ": " + RefusalText(refusal) +
            ": a run would stop on it");
      return revision;
    }
  Warning(std::string(kJournalFileName) + ": an earlier run left a step" + step +
          " unfinished: a run would complete it first");
  if (identity && !identity->to.empty()) revision = identity->to;
  return revision;
}

void Check::CheckBoardAtWork(const std::string& revision) {
  const BoardAtWork work = FindBoardAtWork(files_, InstallationDataFiles(files_, header_, revision));
  for (const OpenDataFile& holder : work.holders)
    // The process that holds the lock is the other run, named as such, not the board.
    if (holder.pid != lockHolder_) Error(BoardAtWorkLine(holder) + " A run would refuse to start");
  if (work.noProcessList)
    Warning("/proc cannot be read: whether the board is at work (holding data files open) could not be checked");
  else if (work.unreadableProcesses > 0)
    Warning("Whether " + std::to_string(work.unreadableProcesses) +
            " processes of other users hold data files open could not be checked: /proc does not show their "
            "descriptors to this user. Stop the board before a run, or run the check as root to be sure");
}

bool Check::IsFile(const std::string& path) {
  FileStatus st;
  return !HasZeroByte(path) && files_.StatusOf(path, true, st) == 0 && st.kind == FileStatus::Kind::kRegular;
}

bool Check::Opens(const std::string& path, bool readWrite, bool required) {
  FileStatus st;
  const int err = HasZeroByte(path) ? ENOENT : files_.StatusOf(path, true, st);
  if (err == ENOENT || err == ENOTDIR) {
    if (required && FirstTime(path, "missing")) Error(path + " is missing: the step " + step_ + " would fail");
    return false;
  }
  std::string problem;
  if (err != 0)
    problem = "cannot be looked at (" + Reason(err) + ")";
  else if (st.kind != FileStatus::Kind::kRegular)
    problem = st.kind == FileStatus::Kind::kDirectory ? "is a directory where a data file belongs"
                                                      : "is no regular file";
  else if (const int access = files_.Accessible(path, readWrite ? R_OK | W_OK : R_OK); access != 0)
    problem = std::string("cannot be opened for reading") + (readWrite ? " and writing" : "") + " (" +
              Reason(access) + ")";
  if (problem.empty()) return true;
  if (FirstTime(path, "open")) Error(path + " " + problem + ": the step " + step_ + " would stop on it");
  return false;
}

void Check::Replaceable(const std::string& path) {
  // The test the run makes of every operation before its journal names it.
  const ApplyRefusal refusal = applyTest_.Refusal({StagedOp::kReplace, StagedNameFor(path), path, 0, {}});
  if (!refusal || !FirstTime(path, "replace")) return;
  if (refusal.what == ApplyRefusal::What::kDirectory)
    Error(path + " is a directory where the step " + step_ + " writes a file: it would stop on it");
  else
    Error(path + " cannot be replaced: " + RefusalText(refusal) + ": the step " + step_ + " would stop on it");
}

bool Check::DirectoryCreatable(const std::string& path) {
  const std::string dir = WithoutTrailingSlashes(path);
  if (dir.empty() || HasZeroByte(dir)) return !HasZeroByte(dir);
  FileStatus st;
  if (const int err = files_.StatusOf(dir, true, st); err != ENOENT)
    return err == 0 && st.kind == FileStatus::Kind::kDirectory;
  const std::string parent = DirectoryOf(dir);
  if (!DirectoryCreatable(parent)) return false;
  return files_.StatusOf(parent, true, st) != 0 || files_.Accessible(parent, W_OK | X_OK) == 0;
}

void Check::CheckBaseNames() {
  std::vector<BaseFiles> messageBases, fileBases;
  MessageBases(files_, data_, from_, messageBases);
  FileBases(files_, data_, from_, fileBases);
  for (const auto& [kind, bases] : {std::pair{"message base", &messageBases}, {"file base", &fileBases}})
    for (const BaseFiles& base : *bases)
      if (!base.usable && FirstTime(base.stem, "file name"))
        Error("The " + std::string(kind) + " " + Quoted(base.name) + " names its files " + base.stem +
              ", outside the installation's directories: the step " + step_ + " would stop on it");
}

// Rung 1.10 A11: the lastread files of the message bases, the group files, the list indexes of the file bases.
void Check::CheckFirstRung() {
  CheckBaseNames();
  std::vector<std::string> stems;
  if (Opens(data_ + kMessageBaseFileName, true)) MessageBaseStems(files_, data_, from_, stems);
  bool lastreads = false;
  for (const std::string& stem : stems) {
    const std::string lastread = CutFileName(stem + ".jlr");
    if (!IsFile(lastread)) continue;
    lastreads = true;
    Rewritable(lastread);
  }
  if (lastreads) Opens(data_ + "users.dat", true);
  // The group files and the listings are skipped by the step where no file stands at their names.
  for (const char* group : {"groups_g.dat", "groups_f.dat"})
    if (!NamesNoFile(files_, data_ + group)) Rewritable(data_ + group);
  stems.clear();
  if (Opens(data_ + kFileBaseFileName, true)) FileBaseStems(files_, data_, from_, stems);
  for (const std::string& stem : stems)
    if (!NamesNoFile(files_, stem + ".dir") && Opens(CutFileName(stem + ".dir"), true))
      Replaceable(CutFileName(stem + ".dfx"));
}

// Rung 1.12 A19: every base's scan file is rewritten beside itself; a base whose directory is missing is skipped.
void Check::CheckScanSettings() {
  bool lists = Opens(data_ + "users.dat", true, true);
  std::vector<std::string> stems;
  if (Opens(data_ + kMessageBaseFileName, true, true))
    MessageBaseStems(files_, data_, from_, stems);
  else
    lists = false;
  if (Opens(data_ + kFileBaseFileName, true, true))
    FileBaseStems(files_, data_, from_, stems);
  else
    lists = false;
  if (!lists) return;  // the step ends before it looks at a scan file
  CheckBaseNames();
  for (const std::string& stem : stems) {
    const std::string scan = stem + ".scn", dir = DirectoryOf(scan);
    FileStatus st;
    if (files_.StatusOf(scan, false, st) == 0) {
      Opens(scan, false);
      Replaceable(scan);
    } else if (!DirExists(files_, dir)) {
      Warning("The directory " + dir + " of the base " + Quoted(stem) +
              " does not exist: the step " + step_ + " skips its scan file (\"CANNOT CREATE NEW SCAN FILE\")");
    } else if (const int err = files_.Accessible(dir, W_OK | X_OK); err != 0) {
      Warning("The directory " + dir + " of the base " + Quoted(stem) + " cannot be written (" + Reason(err) +
              "): the step " + step_ + " skips its scan file (\"CANNOT CREATE NEW SCAN FILE\")");
    }
  }
}

std::string Check::ThemeCopyProblem(const ThemeRecord& record, const std::string& themeDir) {
  const std::string root = header_.SystemPath();
  const std::pair<std::string, std::string> copies[] = {{StrText(record.TextPath), themeDir + "text/"},
                                                        {StrText(record.MenuPath), themeDir + "menus/"},
                                                        {StrText(record.ScriptPath), themeDir + "scripts/"}};
  for (const auto& [source, target] : copies) {
    if (!DirExists(files_, source)) return "the directory " + Quoted(source) + " does not exist";
    const std::string from = AddTrailingSlash(source);
    std::vector<ListedEntry> entries;
    if (HasZeroByte(from) || files_.List(from, entries) != 0) return "the directory " + from + " cannot be listed";
    for (const ListedEntry& e : entries) {
      if (e.kind == ListedEntry::Kind::kDirectory || DirExists(files_, from + e.name)) continue;
      const std::string dest = (!root.empty() && IsToolFile(e.name) ? root : target) + e.name;
      if ((from + e.name).size() > kMaxFileName || dest.size() > kMaxFileName)
        return "the name " + from + e.name + " is too long to be copied";
      if (FileStatus st; files_.StatusOf(from + e.name, true, st) == 0 && st.kind != FileStatus::Kind::kRegular)
        return from + e.name + " is no regular file";
      if (const int err = files_.Accessible(from + e.name, R_OK | W_OK); err != 0)
        return from + e.name + " cannot be opened for reading and writing (" + Reason(err) + ")";
      if (!CanReplaceOrErase(files_, dest)) {
        if (FirstTime(dest, "replace"))
          Error(dest + " is a directory where the step " + step_ + " copies a theme file: it would stop on it");
        return {};
      }
    }
  }
  const std::string prompts = data_ + StrText(record.FileName) + ".txt";
  if (const int err = files_.Accessible(prompts, R_OK | W_OK); err != 0)
    return prompts + " cannot be opened for reading and writing (" + Reason(err) + ")";
  return {};
}

// Rung 1.12 A40: prompts.dat, the themes directory, and every theme's directories and files.
void Check::CheckThemes() {
  const std::string prompts = data_ + "prompts.dat";
  if (!IsFile(prompts)) {
    Error(prompts + " is missing: a run would stop at v" + from_ +
          " with \"Copy prompts.dat as detailed in upgrade instructions\"");
    return;
  }
  Opens(prompts, false);
  const std::string themesDir = header_.SystemPath() + "themes";
  if (!DirectoryCreatable(themesDir)) {
    Error("The themes directory " + themesDir + " cannot be created: the step " + step_ + " would stop");
    return;
  }
  const std::string themeFile = data_ + "theme.dat";
  if (!Opens(themeFile, true)) return;  // missing: no themes to convert
  Replaceable(themeFile);
  ThemeRecordsAsOfA19 records(files_, startRevision_);
  if (records.Open(themeFile) != kFileOk) return;
  ThemeRecord record{};
  while (records.Next(record)) {
    const std::string name = StrText(record.FileName);
    if (name.empty()) continue;
    if (!UsableThemeName(name)) {
      Warning("The theme " + Quoted(name) +
              " is not usable as a directory name: the step " + step_ + " skips it, nothing of it is converted");
      continue;
    }
    const std::string themeDir = themesDir + "/" + LowerCaseText(name) + "/";
    bool creatable = true;
    for (const char* sub : {"", "text/", "menus/", "scripts/"}) creatable = creatable && DirectoryCreatable(themeDir + sub);
    if (!creatable) {
      Error("The theme " + Quoted(name) + " cannot have its directories: a run would end with \"Unable to create "
            "directory structure at: " + themeDir + "\"");
      continue;
    }
    if (const std::string problem = ThemeCopyProblem(record, themeDir); !problem.empty())
      Warning("The theme " + Quoted(name) + ": " + problem + ": a run prints \"Error copying files. You may need to "
              "restore backup\" and keeps its old files");
  }
  if (records.Error() != kFileOk)
    Error(themeFile + " cannot be read to its end: a run would end with \"Critical error while reading theme.dat\"");
}

void Check::CheckRung(const Rung& rung) {
  step_ = "v" + from_ + " -> v" + std::string(rung.stamp);
  // Every step replaces kelvor.dat with its stamp: LoadHeader looked at its directory.
  const std::string stamp(rung.stamp);
  if (stamp == "1.12 A3") {
    CheckFirstRung();
  } else if (stamp == "1.12 A19") {
    const std::string themeFile = data_ + "theme.dat";
    if (!IsFile(themeFile) && FirstTime(themeFile, "missing"))
      Error(themeFile + " is missing: a run would end at v" + from_ + " with \"Unable to open theme.dat\"");
    Rewritable(themeFile);
  } else if (stamp == "1.12 A37") {
    CheckScanSettings();
  } else if (stamp == "1.12 A39") {
    for (const char* name : {"users.dat", "fbases.dat", "mbases.dat", "servers.dat", "event.dat"})
      Rewritable(data_ + name);
  } else if (stamp == "1.12 A40") {
    Rewritable(data_ + "users.dat");
  } else if (stamp == "1.12 A44") {
    CheckThemes();
  } else if (stamp == "1.12 A46") {
    for (const char* group : {"groups_g.dat", "groups_f.dat"})
      if (!NamesNoFile(files_, data_ + group)) Rewritable(data_ + group);
  }
}

int Check::Summary() {
  int errors = 0, warnings = 0;
  for (const Finding& f : findings_) {
    const char* word = f.severity == Severity::kError     ? "ERROR: "
                       : f.severity == Severity::kWarning ? "WARNING: "
                                                          : "";
    errors += f.severity == Severity::kError;
    warnings += f.severity == Severity::kWarning;
    console_.PrintLine(word + f.text);
  }
  auto count = [](int n, const char* what) {
    return (n == 0 ? std::string("no") : std::to_string(n)) + " " + what + (n == 1 ? "" : "s");
  };
  console_.PrintLine();
  console_.PrintLine("Check: " + count(errors, "error") + ", " + count(warnings, "warning") + ". " +
                     (errors > 0 ? "A run would stop or cannot start: correct the errors first."
                                 : "A run would go through.") +
                     " Nothing was changed.");
  return errors > 0 ? 1 : 0;
}

int Check::Main() {
  console_.PrintLine();
  console_.PrintLine("Kelvor BBS Data File Updater v1.12 A47");
  console_.PrintLine();
  console_.PrintLine("Check of the installation in " + CurrentDirectory(files_) + " (nothing is changed):");
  CheckLock();
  if (!LoadHeader()) return Summary();
  bool notFound = false;
  if (const std::string problem = InstallationDirectoryProblem(files_, header_.SystemPath(), notFound);
      !problem.empty()) {
    Error(problem + (notFound ? " (" + LastFileFailure().reason + ")" : std::string()));
    return Summary();
  }
  const std::string revision = CheckJournal();

  std::vector<const Rung*> rungs;
  std::string version = revision;
  std::string ladder = "v" + version;
  for (const Rung& rung : ladder_.rungs) {
    if (!Accepts(rung, version)) continue;
    rungs.push_back(&rung);
    version = rung.stamp;
    ladder += " -> v" + version;
  }
  if (revision == kLatestRevision) {
    Note("Data file version v" + revision + ": the data files are up to date, a run has nothing to do");
    return Summary();
  }
  if (rungs.empty()) {
    Error("KELVOR.DAT holds the revision " + Quoted(revision) +
          ", which the updater does not know: a run would convert nothing");
    return Summary();
  }
  Note("Data file version v" + revision + ": a run would apply " + std::to_string(rungs.size()) +
       (rungs.size() == 1 ? " step: " : " steps: ") + ladder);
  bool usablePaths = true;
  for (const auto& [what, path] : {std::pair{"system path", header_.SystemPath()}, {"data path", header_.DataPath()}})
    if (const std::string problem = HeaderPathProblem(what, path); !problem.empty()) {
      Error(problem);
      usablePaths = false;
    }
  if (!usablePaths) return Summary();

  data_ = header_.DataPath();
  CheckBoardAtWork(header_.DataVersion());  // the run tests the board before it completes a journal
  for (const OutsideFile& file : FilesOutsideInstallation(files_, header_, ladder_, revision)) {
    if (file.otherInstallation.empty())
      Note(OutsideFileText(file) + ": a run rewrites it there");
    else
      Error(OutsideFileText(file) + ": a run would refuse to start, as it would change that installation's files. "
            "Correct the paths in " + file.files + " or run the updater in " + file.otherInstallation);
  }
  startRevision_ = from_ = revision;
  for (const Rung* rung : rungs) {
    CheckRung(*rung);
    from_ = rung->stamp;
  }

  ConfigHeader start = header_;
  start.SetDataVersion(revision);
  const Run run{start, transaction_, files_, console_};
  CheckFreeSpace(run, ladder_, findings_);
  return Summary();
}

}  // namespace

int RunCheck(const Ladder& ladder, FileSystem& files, Console& console) { return Check(ladder, files, console).Main(); }

}  // namespace kelvor
