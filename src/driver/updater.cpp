#include "driver/updater.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "driver/board_at_work.h"
#include "driver/board_user.h"
#include "driver/free_space.h"
#include "driver/installation_files.h"
#include "driver/installation_lock.h"
#include "driver/options.h"
#include "driver/preflight.h"
#include "driver/restore.h"
#include "driver/run_record.h"
#include "lib/config_header.h"
#include "lib/console.h"
#include "lib/file_errors.h"
#include "lib/file_failure.h"
#include "lib/file_system.h"
#include "lib/journal.h"
#include "lib/paths.h"
#include "lib/record_io.h"
#include "lib/run.h"
#include "lib/text.h"
#include "lib/transaction.h"
#include "lib/undo.h"
#include "lib/undo_area.h"

namespace kelvor {
namespace {

// What a refusal before the first step leaves.
constexpr std::string_view kNothingChanged = "nothing was changed";

// The failure noted last, as one line on stderr: the operation, the file (from the root when its name is
// relative), the system's reason and, when given, what the run left. stdout keeps the program's own texts.
void SayWhy(FileSystem& files, std::string_view left = {}) {
  const FileFailure& f = LastFileFailure();
  std::string line = "kelvor-upgrade: ";
  if (f.operation.empty()) {
    line += "stopped: the line above names the file; the system reported no error for it";
  } else {
    std::string path = f.path;
    if (path.empty() || path[0] != '/') path = CurrentDirectory(files) + (path == "." ? "" : "/" + path);
    line += "cannot " + f.operation + " " + path + ": " + f.reason;
  }
  if (!left.empty()) line += "; " + std::string(left);
  line += "\n";
  RunRecord::Process().Stopped(line);
  PrintErrorLine(line);
}

// False after printing why the header's paths cannot be used.
bool UsableHeaderPath(FileSystem& files, Console& console, const char* what, const std::string& path) {
  const std::string problem = HeaderPathProblem(what, path);
  if (problem.empty()) return true;
  console.PrintLine(problem);
  NoteFileFailure(("take the " + std::string(what) + " from").c_str(), kConfigFileName, 0, "it is damaged");
  SayWhy(files, kNothingChanged);
  return false;
}

// The installation is the current directory. False after saying so.
bool NamesThisDirectory(FileSystem& files, Console& console, const std::string& systemPath, const char* verb) {
  bool notFound = false;
  const std::string problem = InstallationDirectoryProblem(files, systemPath, notFound);
  if (problem.empty()) return true;
  console.PrintLine(problem);
  if (notFound) {
    SayWhy(files);
  } else {
    NoteFileFailure(verb, ".", 0, ("KELVOR.DAT names another installation directory, " + systemPath).c_str());
    SayWhy(files, kNothingChanged);
  }
  return false;
}

// Another process holds a data file of the installation open: the board is at work, and its writes during the run
// would be lost. False after naming it. Where /proc cannot tell, the run goes on.
bool BoardAtRest(FileSystem& files, Console& console, const ConfigHeader& header, const char* verb) {
  const BoardAtWork work = FindBoardAtWork(files, InstallationDataFiles(files, header, header.DataVersion()));
  if (work.holders.empty()) return true;
  for (const OpenDataFile& holder : work.holders) console.PrintLine(BoardAtWorkLine(holder));
  console.PrintLine("Stop the board, then run the updater again; nothing was changed.");
  const OpenDataFile& first = work.holders.front();
  NoteFileFailure(verb, first.file, 0,
                  ("process " + std::to_string(first.pid) + " (" + first.process + ") holds it open").c_str());
  SayWhy(files, kNothingChanged);
  return false;
}

// No file the ladder would rewrite lies in another installation (a trial copy whose lists still name the live
// board). Files outside any installation are the board's own. False after naming the first one; `recovered`: the
// journal of an earlier run was dealt with before, so only the rest is unchanged.
bool ConfinedToThisInstallation(FileSystem& files, Console& console, const ConfigHeader& header, const Ladder& ladder,
                                bool recovered) {
  for (const OutsideFile& file : FilesOutsideInstallation(files, header, ladder, header.DataVersion())) {
    if (file.otherInstallation.empty()) continue;
    console.PrintLine(OutsideFileText(file) +
                      ": the run would change that installation's files. Correct the paths in " + file.files +
                      " or run the updater in " + file.otherInstallation + "; nothing " + (recovered ? "more " : "") +
                      "was changed.");
    ClearFileFailure();
    NoteFileFailure("rewrite", file.path, 0, ("it lies in the installation in " + file.otherInstallation).c_str());
    SayWhy(files);
    return false;
  }
  return true;
}

// One run of the program: the configuration header it keeps in memory, and the console, transaction and file
// system its conversions are handed (run_).
class Updater {
 public:
  // afterLock: what the run does once it holds the installation's lock, before it reads anything (whose rights it
  // acts with, board_user.h); an exit code ends it.
  Updater(FileSystem& files, Console& console, Transaction& transaction,
          std::function<std::optional<int>()> afterLock = {})
      : files_(files),
        console_(console),
        transaction_(transaction),
        run_{header_, transaction, files, console},
        lock_(files),
        undo_(files),
        afterLock_(std::move(afterLock)) {}

  // keepUndo: the run keeps the files it replaces and erases in the undo area (--no-undo: it keeps none).
  int Main(int argc, const char* const* argv, const Ladder& ladder, bool keepUndo);
  // force: also what the board changed since the upgrade is put back as it was.
  int Restore(bool force);
  int DiscardUndo();

 private:
  // Takes the lock, reads the header and tests that the board is at rest. The exit code when the program must end.
  std::optional<int> Begin(RunMode mode);
  // Completes or removes a journal an earlier run left. The exit code when the program must end.
  std::optional<int> Recover(bool& recovered);
  // Reads the undo area for a run. The exit code when the program must end.
  std::optional<int> LoadUndo(bool keepUndo);
  // The one stderr line of a run that ends with an undo area: where it is, what it holds, the two commands.
  void SayWhereTheUndoIs();
  // Whether a path lies in one of this installation's directories (the undo's manifest is a file of the board's).
  bool Inside(const std::string& path);
  // The path as the sysop finds it: from the root when the manifest names it from the installation directory.
  std::string Shown(const std::string& path);
  // A restore cannot give the installation back exactly, or (unforced) would lose the board's changes: says so.
  int RefuseRestore(const RestoreFindings& findings, bool force);
  // What a restore did, once it is complete.
  void SayRestored(const RestoreCounts& counts, const std::string& revision, bool completed);
  bool LoadHeader();
  // Ends the run (a fatal case): nothing of the current rung is committed. Returns the exit code for main.
  [[nodiscard]] int End(int exitCode);
  [[nodiscard]] int Stop();
  // The exit code when the commit ends the run.
  [[nodiscard]] std::optional<int> Commit(std::string_view stamp);
  // A conversion of the rung or of the PASSWORD mode; its fatal outcome, and a file it could not read or write,
  // end the run here: the outcome returned is then fatal with the run's exit code.
  [[nodiscard]] Outcome Convert(Conversion convert);
  // The exit code when the rung ends the run.
  [[nodiscard]] std::optional<int> RunRung(const Rung& rung);

  ConfigHeader header_;
  FileSystem& files_;
  Console& console_;
  Transaction& transaction_;
  Run run_;
  InstallationLock lock_;
  Undo undo_;
  std::optional<InstallationDirectories> installation_;
  UndoRemoval tidied_;  // what Begin() found of an undo area a killed command was making or removing
  std::function<std::optional<int>()> afterLock_;
  bool keepUndo_ = false;
};

bool Updater::Inside(const std::string& path) {
  if (!installation_) installation_.emplace(files_, header_);
  return installation_->Holds(path);
}

std::string Updater::Shown(const std::string& path) {
  return path.empty() || path[0] == '/' ? path : CurrentDirectory(files_) + "/" + path;
}

int Updater::End(int exitCode) {
  if (keepUndo_ && !transaction_.Decided()) undo_.Withdraw(transaction_);
  transaction_.Discard();
  SayWhy(files_);
  SayWhereTheUndoIs();
  return exitCode;
}

int Updater::Stop() {
  console_.PrintLine(kStoppedLine);
  return End(1);
}

// Reads the header; false after printing why the run cannot go on.
bool Updater::LoadHeader() {
  const HeaderRead read = ReadConfigHeader(run_.files, true, header_);
  const size_t got = read.got;
  if (read.result == HeaderRead::Result::kOpenFailed) {
    console_.PrintLine("Error opening KELVOR.DAT run this in root Kelvor directory");
    SayWhy(files_);
    return false;
  }
  if (read.result == HeaderRead::Result::kReadFailed) {
    console_.PrintLine("Error reading KELVOR.DAT, nothing was changed");
    SayWhy(files_);
    return false;
  }
  if (read.result == HeaderRead::Result::kTooShort) {
    // Too short to hold the header: the paths the conversions need are not there.
    console_.PrintLine("KELVOR.DAT is too short (" + std::to_string(got) +
                       " bytes, at least 341 needed): it is damaged, nothing was changed");
    NoteFileFailure("read", kConfigFileName, 0,
                    ("it holds " + std::to_string(got) + " bytes, too short for its header of 341").c_str());
    SayWhy(files_, kNothingChanged);
    return false;
  }
  return true;
}

// Makes the rung's files durable, stamps its revision (when it has one) and applies both together. The stamp
// replaces kelvor.dat like every other file (a hard-linked snapshot of the board keeps its own kelvor.dat): the
// file as the rung leaves it, with the new revision in its first 9 bytes, is staged beside it. The journal names
// the revisions and kelvor.dat before and after, so that it is applied to nothing else.
std::optional<int> Updater::Commit(std::string_view stamp) {
  Transaction& t = transaction_;
  ClearFileFailure();
  JournalIdentity identity{header_.DataVersion(), header_.DataVersion(), 0, 0};
  std::string before, after;
  // kelvor.dat as the rung leaves it: its staged file, or the file itself when the rung did not rewrite it.
  const std::string current = t.PathFor(kConfigFileName);
  if (ReadFileBytes(t.Files(), kConfigFileName, before) != kFileOk ||
      (current == kConfigFileName ? (after = before, false) : ReadFileBytes(t.Files(), current, after) != kFileOk))
    return Stop();
  if (!stamp.empty()) {
    ConfigHeader next = header_;
    next.SetDataVersion(stamp);
    after.replace(0, std::min<size_t>(9, after.size()), next.DataVersionBytes());
    if (StageWholeFile(t, kConfigFileName, after) != kFileOk) return Stop();
    identity.to = stamp;
  }
  identity.fromSum = ChecksumOf(before);
  identity.toSum = ChecksumOf(after);
  t.SetIdentity(identity);
  if (keepUndo_ && undo_.Keep(t) != kFileOk) return Stop();
  RunRecord::Process().Writing(header_.DataVersion(), stamp);
  if (t.Commit(kJournalFileName) != 0) {
    if (!t.Decided()) return Stop();
    console_.PrintLine(PartlyAppliedLine(stamp.empty() ? std::string("the password conversion")
                                                       : "the step to v" + std::string(stamp)));
    return End(1);
  }
  if (keepUndo_) undo_.Committed();
  RunRecord::Process().Committed(header_.DataVersion(), stamp);
  if (!stamp.empty()) header_.SetDataVersion(stamp);
  return std::nullopt;
}

Outcome Updater::Convert(Conversion convert) {
  const Outcome outcome = convert(run_);
  if (outcome.IsFatal()) return Outcome::Fatal(End(outcome.ExitCode()));
  // The run cannot go on. The rung's failure lines are not printed: nothing of the rung is committed, so the clean-up
  // they advise (deleting every scan file) would only lose the files the stop left as they were.
  if (transaction_.IoFailed()) return Outcome::Fatal(Stop());
  return outcome;
}

std::optional<int> Updater::RunRung(const Rung& rung) {
  transaction_.Discard();
  ClearFileFailure();
  if (rung.precondition)
    if (const Outcome outcome = Convert(rung.precondition->run); outcome.IsFatal()) return outcome.ExitCode();
  // Nothing is staged for a rung that cannot fit.
  RungPlan plan;
  const std::vector<FileSystemRoom> rooms = RoomForRung(run_, rung, &plan, keepUndo_ ? &undo_ : nullptr);
  if (keepUndo_) NoteDirectoriesOf(undo_, plan.steps);
  for (const FileSystemRoom& room : rooms)
    if (!room.Fits()) {
      console_.PrintLine(NoRoomLine(room, rung.stamp, keepUndo_ ? undo_.HeldSize().bytes : 0));
      ClearFileFailure();
      NoteFileFailure("find room for the step on", room.name, ENOSPC);
      return End(1);
    }
  ClearFileFailure();
  if (keepUndo_ && undo_.Foresee(plan.steps) != kFileOk) return Stop();
  // The plan's items (an item per file) are done with once the step file records what the rung stages, and what
  // a step's plan handed over once its conversion carried it out: neither is held while the rung stages and
  // commits.
  PlanItems().swap(plan.steps);
  PlanItems().swap(plan.precondition);
  bool ok = true;
  for (size_t i = 0; i < rung.steps.size(); ++i) {
    const Step& step = rung.steps[i];
    run_.workedOut = plan.workedOut[i].get();
    const Outcome outcome = Convert(step.run);
    run_.workedOut = nullptr;
    plan.workedOut[i].reset();
    if (outcome.IsFatal()) return outcome.ExitCode();
    if (!outcome.Succeeded() && rung.outcomes == Outcomes::kEachMustSucceed) {
      ok = false;
      break;
    }
  }
  if (!ok) {
    for (auto line : rung.failureLines) console_.PrintLine(line);
    if (keepUndo_) undo_.Withdraw(transaction_);
    transaction_.Discard();
    return std::nullopt;
  }
  return Commit(rung.stamp);
}

std::optional<int> Updater::Begin(RunMode mode) {
  if (mode == RunMode::kUpgrade || mode == RunMode::kPassword) {
    console_.PrintLine();
    console_.PrintLine("Kelvor BBS Data File Updater v1.12 A47");
    console_.PrintLine();
  }
  // Before anything is read: a second run must not apply the journal of a run still at work, nor convert again.
  switch (lock_.Take()) {
    case InstallationLock::Result::kTaken:
      break;
    case InstallationLock::Result::kHeld: {
      const std::string process =
          lock_.holder() > 0 ? " (process " + std::to_string(lock_.holder()) + ")" : std::string();
      console_.PrintLine("Another run of the updater" + process +
                         " is working on this installation; nothing was changed. Run it again once that run has "
                         "ended.");
      NoteFileFailure("lock", ".", EWOULDBLOCK, ("another run of the updater" + process + " holds the lock").c_str());
      SayWhy(files_, kNothingChanged);
      return 1;
    }
    case InstallationLock::Result::kFailed:
      console_.PrintLine("The installation could not be locked for this run; nothing was changed.");
      SayWhy(files_);
      return 1;
  }
  if (afterLock_)
    if (const std::optional<int> end = afterLock_()) return end;

  // What the stderr line of a refusal says the run would have done.
  const char* verb = mode == RunMode::kRestore       ? "restore"
                     : mode == RunMode::kDiscardUndo ? "discard the undo area of"
                                                     : "convert";
  if (!LoadHeader() || !NamesThisDirectory(files_, console_, header_.SystemPath(), verb) ||
      !BoardAtRest(files_, console_, header_, verb))
    return 1;
  if (mode == RunMode::kPassword && header_.DataVersion() != "1.12 A40") mode = RunMode::kUpgrade;
  RunRecord::Process().Started(CurrentDirectory(files_), header_, mode);
  // A command killed while it made or removed the undo area left it under the name that holds the installation
  // directory's times: whichever command comes next finishes that.
  bool found = false;
  if (TidyUnmadeArea(files_, found, tidied_) != kFileOk) {
    console_.PrintLine(mode == RunMode::kRestore ? kRestoreStoppedLine : std::string(kStoppedLine));
    SayWhy(files_, "the rest of an undo area a killed run left could not be removed");
    return 1;
  }
  undo_.Bind(header_.SystemPath(), [this](const std::string& path) { return Inside(path); });
  return std::nullopt;
}

std::optional<int> Updater::Recover(bool& recovered) {
  JournalIdentity left;
  recovered = false;  // a journal an earlier run left was completed or removed
  InstallationDirectories installation(files_, header_);
  switch (RecoverJournal(run_.files, kJournalFileName, kConfigFileName, &left,
                         [&installation](const std::string& path) { return installation.Holds(path); })) {
    case Recovery::kCompleted:
      console_.PrintLine("Completed the step that an earlier run left unfinished.");
      if (!left.to.empty()) RunRecord::Process().Committed(left.from, left.to);
      recovered = true;
      if (!LoadHeader()) return 1;
      break;
    case Recovery::kStale:
      console_.PrintLine("Removed the unfinished step v" + left.from + " -> v" + left.to +
                         " that an earlier run left: it does not belong to this KELVOR.DAT (v" + header_.DataVersion() +
                         "), nothing of it was applied.");
      recovered = true;
      break;
    case Recovery::kFailed:
      console_.PrintLine(kStoppedLine);
      SayWhy(files_);
      return 1;
    case Recovery::kPartlyApplied:
      console_.PrintLine(PartlyAppliedLine(left.to.empty() ? std::string("the step an earlier run left unfinished")
                                                           : "the step to v" + left.to));
      SayWhy(files_);
      return 1;
    case Recovery::kUnknownOperation:
      console_.PrintLine(std::string("UPGRADE STOPPED: ") + kJournalFileName +
                         ", the unfinished step an earlier run left, holds an operation this version of the updater "
                         "does not know. Nothing of it was applied and it was left in place: complete it with the "
                         "version of the updater that wrote it.");
      SayWhy(files_);
      return 1;
    case Recovery::kNothing:
      break;
  }
  return std::nullopt;
}

int Updater::Main(int argc, const char* const* argv, const Ladder& ladder, bool keepUndo) {
  const bool password = argc > 1 && UpperCaseText(argv[1]) == "PASSWORD";
  if (const std::optional<int> end = Begin(password ? RunMode::kPassword : RunMode::kUpgrade)) return *end;
  bool recovered = false;
  if (const std::optional<int> end = Recover(recovered)) return *end;
  if (const std::optional<int> end = LoadUndo(keepUndo)) return *end;

  const std::string version = header_.DataVersion();
  console_.PrintLine("Current data file version.....: v" + version);
  console_.PrintLine("Latest data file revision is..: v" + std::string(kLatestRevision));
  console_.PrintLine();

  const bool passwordMode = argc > 1 && UpperCaseText(argv[1]) == "PASSWORD";
  // Every mode but the up-to-date answer appends names to the two directories.
  if ((version != kLatestRevision || (passwordMode && version == "1.12 A40")) &&
      (!UsableHeaderPath(files_, console_, "system path", header_.SystemPath()) ||
       !UsableHeaderPath(files_, console_, "data path", header_.DataPath())))
    return 1;
  if (passwordMode && version == "1.12 A40") {
    transaction_.Discard();
    if (ladder.passwordConversion) {
      const Outcome outcome = Convert(ladder.passwordConversion);
      if (outcome.IsFatal()) return outcome.ExitCode();
      if (!outcome.Succeeded())
        transaction_.Discard();
      else if (const std::optional<int> end = Commit({}))
        return *end;
    }
    SayWhereTheUndoIs();
    return 0;
  }
  if (version == kLatestRevision) {
    console_.PrintLine("No actions to take, your data files are up to date");
    SayWhereTheUndoIs();
    return 0;
  }

  if (!ConfinedToThisInstallation(files_, console_, header_, ladder, recovered)) return 1;
  for (const Rung& rung : ladder.rungs)
    if (Accepts(rung, header_.DataVersion()))
      if (const std::optional<int> end = RunRung(rung)) return *end;

  console_.PrintLine();
  console_.PrintLine("Complete!");
  console_.PrintLine();
  console_.PrintLine("NOTE: Steps from UPGRADE.TXT must also be followed. You may need to perform");
  console_.PrintLine("      additional steps depending on the version you are upgrading from.");
  SayWhereTheUndoIs();
  return 0;
}

std::optional<int> Updater::LoadUndo(bool keepUndo) {
  keepUndo_ = keepUndo;
  const UndoState state = undo_.Load(header_.DataVersion());
  if (state == UndoState::kRestoring) {
    console_.PrintLine(
        "A restore of this installation is unfinished: run kelvor-upgrade --restore to complete it; "
        "nothing was changed.");
    NoteFileFailure("convert", RestoreMarker(files_), 0, "a restore has begun and is not complete");
    SayWhy(files_, kNothingChanged);
    return 1;
  }
  if (state == UndoState::kDiscarding && keepUndo) {
    console_.PrintLine(
        "A removal of the undo area is unfinished: run kelvor-upgrade --discard-undo to complete it; nothing was "
        "changed.");
    NoteFileFailure("convert", kUndoManifestDiscarding, 0, "a removal of the undo area has begun and is not complete");
    SayWhy(files_, kNothingChanged);
    return 1;
  }
  // Without an undo (--no-undo) one that cannot be read goes as with --discard-undo, as this refusal says.
  if (keepUndo && (state == UndoState::kUnreadable || (state == UndoState::kPresent && undo_.Version() < 2))) {
    if (state != UndoState::kUnreadable)
      NoteFileFailure("read", kUndoManifest, 0, "it was written by an earlier version of the updater");
    console_.PrintLine("The undo area of an earlier run (" + std::string(kUndoDirectory) +
                       ") cannot be read: mend it, or remove it with kelvor-upgrade --discard-undo or run with "
                       "--no-undo; nothing was changed.");
    SayWhy(files_, kNothingChanged);
    return 1;
  }
  if (!keepUndo && state != UndoState::kNone) {
    // The sysop asked for a run without a way back: a partial undo would put back a mixed installation.
    const UndoSize size = SizeOf(files_, undo_.Manifest());
    UndoRemoval removal;
    if (DiscardUndoArea(
            files_, state, undo_.Manifest(), [this](const std::string& p) { return Inside(p); }, removal) != kFileOk) {
      console_.PrintLine(kStoppedLine);
      SayWhy(files_, "the undo area may be partly removed; the installation's own files are unchanged");
      return 1;
    }
    if (state == UndoState::kUnreadable)
      console_.PrintLine("Removed the remains of an undo area (" + std::string(kUndoDirectory) +
                         "): this run keeps no way back.");
    else
      console_.PrintLine("Removed the undo area of earlier runs (" + HumanBytes(size.bytes) +
                         "): this run keeps no way back.");
    for (const std::string& dir : removal.keptDirectories)
      console_.PrintLine("Kept the directory " + Shown(dir) + ": it holds files the undo did not make.");
    undo_.Load(header_.DataVersion());
  }
  return std::nullopt;
}

void Updater::SayWhereTheUndoIs() {
  // The undo as the run loaded and committed it: what its manifest in the area says.
  // Only an undo that would put anything back (a first step that stopped leaves at most the times it noted).
  if (!keepUndo_ || !undo_.HoldsAnything()) return;
  const UndoSize size = undo_.HeldSize();
  PrintErrorLine("kelvor-upgrade: the undo area " + CurrentDirectory(files_) + "/" + kUndoDirectory + " holds " +
                 HumanBytes(size.bytes) + " in " + FilesText(size.files) + " to put the installation back at v" +
                 undo_.Revision() +
                 ": kelvor-upgrade --restore puts it back, kelvor-upgrade --discard-undo removes the undo area\n");
}

int Updater::RefuseRestore(const RestoreFindings& findings, bool force) {
  constexpr size_t kNamed = 5;  // entries named; the rest counted
  const bool exact = findings.notExact.empty();
  const std::vector<std::string>& list = exact ? findings.changed : findings.notExact;
  const std::string count = std::to_string(list.size());
  if (!exact)
    console_.PrintLine("RESTORE REFUSED: " + count + (list.size() == 1 ? " entry" : " entries") +
                       " of the undo area cannot be given back as they were; nothing was changed and the undo area "
                       "is kept:");
  else
    console_.PrintLine("RESTORE REFUSED: " + FilesText(list.size()) + (list.size() == 1 ? " was" : " were") +
                       " changed since the upgrade, and a restore would lose those changes; nothing was changed:");
  for (size_t i = 0; i < list.size() && i < kNamed; ++i) console_.PrintLine("  " + Shown(list[i]));
  if (list.size() > kNamed) console_.PrintLine("  and " + std::to_string(list.size() - kNamed) + " more");
  if (exact && !force) console_.PrintLine("Run kelvor-upgrade --restore --force to put them back all the same.");
  const std::string& first = list.front();
  const size_t colon = first.find(": ");
  NoteFileFailure("restore", first.substr(0, colon), 0,
                  exact ? "it was changed since the upgrade" : first.substr(colon + 2).c_str());
  SayWhy(files_, "nothing was changed");
  return 1;
}

void Updater::SayRestored(const RestoreCounts& counts, const std::string& revision, bool completed) {
  if (completed)
    console_.PrintLine("Completed the restore that an earlier run left unfinished; KELVOR.DAT is back at v" + revision +
                       ".");
  else
    console_.PrintLine("Put back " + FilesText(counts.restored) + " as they were, removed " + FilesText(counts.erased) +
                       " and " + std::to_string(counts.directoriesRemoved) +
                       (counts.directoriesRemoved == 1 ? " directory" : " directories") +
                       " the upgrade created; KELVOR.DAT is back at v" + revision + ".");
  if (counts.copied)
    console_.PrintLine(
        "The installation or its undo area was copied since the upgrade: the files went back with their bytes, "
        "owners, modes and times, under inode numbers of their own.");
  for (const RestoreCounts::Forced& f : counts.forced)
    console_.PrintLine(f.changedAs.empty() ? Shown(f.path) +
                                                 " was changed since the upgrade: the restore puts back the file as "
                                                 "it was, and those changes are lost."
                                           : Shown(f.path) + " was changed in place since the upgrade (as " +
                                                 Shown(f.changedAs) + "): it is put back as it is now, not as it was.");
  for (const std::string& dir : counts.leftDirectories)
    console_.PrintLine("Kept the directory " + Shown(dir) + ": it holds files the upgrade did not create.");
  for (const std::string& dir : counts.removal.keptDirectories)
    console_.PrintLine("Kept the directory " + Shown(dir) + ": it holds files the undo did not make.");
  console_.PrintLine(counts.removal.keptDirectories.empty() ? "The undo area is removed."
                                                            : "The rest of the undo area is removed.");
}

int Updater::Restore(bool force) {
  if (const std::optional<int> end = Begin(RunMode::kRestore)) return *end;
  bool recovered = false;
  if (const std::optional<int> end = Recover(recovered)) return *end;
  UndoManifest manifest;
  const UndoState state = ReadUndoManifest(files_, manifest);
  if (state == UndoState::kNone) {
    if (tidied_.restoreEnded) {
      console_.PrintLine("Completed the restore that an earlier run left unfinished: the undo area is removed.");
      return 0;
    }
    if (FileStatus st; files_.StatusOf(kUndoDirectory, false, st) == 0) {
      // The manifest goes last when the area is removed: a removal of it was cut short at its very end.
      UndoRemoval removal;
      if (RemoveOwnUndoArea(files_, nullptr, removal) != kFileOk) {
        console_.PrintLine(
            "The undo area holds no manifest and its remains could not be removed; nothing was put back.");
        SayWhy(files_, "nothing of the installation was changed");
        return 1;
      }
      console_.PrintLine(
          "The undo area held no manifest (a removal of it was cut short): its remains are removed; nothing was put "
          "back.");
      return 0;
    }
    console_.PrintLine("There is no undo area here (" + std::string(kUndoDirectory) + "): nothing to restore.");
    NoteFileFailure("restore from", kUndoManifest, ENOENT);
    SayWhy(files_, kNothingChanged);
    return 1;
  }
  if (state == UndoState::kDiscarding) {
    console_.PrintLine(
        "A removal of the undo area is unfinished: run kelvor-upgrade --discard-undo to complete it; nothing was "
        "put back.");
    NoteFileFailure("restore from", kUndoManifestDiscarding, 0, "a removal of the undo area has begun");
    SayWhy(files_, kNothingChanged);
    return 1;
  }
  if (state == UndoState::kUnreadable || manifest.version < 2) {
    if (state != UndoState::kUnreadable)
      NoteFileFailure("restore from", kUndoManifest, 0,
                      "it was written by an earlier version of the updater, which recorded too little to give the "
                      "installation back exactly");
    console_.PrintLine("The undo area (" + std::string(kUndoDirectory) + ") cannot be read; nothing was changed.");
    SayWhy(files_, kNothingChanged);
    return 1;
  }
  const auto stopped = [this](bool decided, bool undone = true) {
    console_.PrintLine(decided ? "RESTORE STOPPED: the restore is partly applied. Fix what the error names and run "
                                 "kelvor-upgrade --restore again: it completes the restore."
                       : undone
                           ? std::string(kRestoreStoppedLine)
                           : "RESTORE STOPPED: the restore was not applied, but directories or names it made for it "
                             "could not all be removed again; the undo area is kept. Fix what the error names and "
                             "run kelvor-upgrade --restore again.");
    SayWhy(files_);
    return 1;
  };
  // The restore failed once nothing of the undo area was left but the installation directory's times to set.
  const auto timesLost = [&]() {
    console_.PrintLine("RESTORE STOPPED: the installation's files are back at v" + manifest.revision +
                       " and the undo area is removed, but the installation directory may have lost its times: fix "
                       "what the error names; nothing is left for kelvor-upgrade --restore to do.");
    SayWhy(files_);
    return 1;
  };
  const auto inside = [this](const std::string& p) { return Inside(p); };
  if (state == UndoState::kRestoring) {
    // An earlier restore committed and was cut: its journal is completed, then the rest.
    JournalIdentity left;
    // A stale one's staged files go where they lie in this installation, as a step's do.
    const Recovery recovery = RecoverJournal(files_, kRestoreJournal, kConfigFileName, &left,
                                             [this](const std::string& path) { return Inside(path); });
    if (recovery != Recovery::kNothing && recovery != Recovery::kCompleted) {
      if (recovery == Recovery::kStale)
        NoteFileFailure("complete the restore with", kRestoreJournal, 0, "it does not belong to this KELVOR.DAT");
      // Partly applied only where an operation of the journal ran: its first renames the manifest.
      FileStatus renamed;
      return stopped(recovery == Recovery::kPartlyApplied ||
                     files_.StatusOf(kUndoManifestRestoring, false, renamed) == 0);
    }
    // The base lists are those of the revision restored now: the installation's directories are read from them.
    header_.SetDataVersion(manifest.revision);
    installation_.reset();
    class Restore restore(files_, manifest, inside, force);
    if (restore.Finish() != kFileOk) return UndoAreaLeft(files_) ? stopped(true) : timesLost();
    SayRestored(restore.Counts(), manifest.revision, true);
    return 0;
  }
  class Restore restore(files_, manifest, inside, force);
  ClearFileFailure();
  restore.Test();
  if (restore.Findings().Refuses(force)) return RefuseRestore(restore.Findings(), force);
  Transaction t(files_);
  if (restore.Stage(t) != kFileOk || t.Commit(kRestoreJournal) != kFileOk) {
    const bool decided = t.Decided();
    return stopped(decided, decided || restore.Unstage(t));
  }
  header_.SetDataVersion(manifest.revision);
  if (restore.Finish() != kFileOk) {
    if (!UndoAreaLeft(files_)) return timesLost();
    console_.PrintLine("RESTORE STOPPED: the installation's files are back at v" + manifest.revision +
                       ", but their times or the undo area are not yet: fix what the error names and run "
                       "kelvor-upgrade --restore again to complete it.");
    SayWhy(files_);
    return 1;
  }
  SayRestored(restore.Counts(), manifest.revision, false);
  return 0;
}

int Updater::DiscardUndo() {
  if (const std::optional<int> end = Begin(RunMode::kDiscardUndo)) return *end;
  // A step an earlier run left half applied renames the undo's files too: it is completed first.
  bool recovered = false;
  if (const std::optional<int> end = Recover(recovered)) return *end;
  UndoManifest manifest;
  const UndoState state = ReadUndoManifest(files_, manifest);
  if (state == UndoState::kRestoring) {
    console_.PrintLine(
        "A restore of this installation is unfinished: run kelvor-upgrade --restore to complete it; "
        "the undo area is kept.");
    NoteFileFailure("discard", RestoreMarker(files_), 0, "a restore has begun and is not complete");
    SayWhy(files_, "nothing was changed");
    return 1;
  }
  FileStatus st;
  if (state == UndoState::kNone && files_.StatusOf(kUndoDirectory, false, st) != 0) {
    console_.PrintLine("There is no undo area here (" + std::string(kUndoDirectory) + "): nothing to remove.");
    return 0;
  }
  const UndoSize size = SizeOf(files_, manifest);
  UndoRemoval removal;
  if (DiscardUndoArea(
          files_, state, manifest, [this](const std::string& p) { return Inside(p); }, removal) != kFileOk) {
    console_.PrintLine("The undo area could not be removed completely; run kelvor-upgrade --discard-undo again.");
    SayWhy(files_, "the undo area is no longer usable; the installation's own files are unchanged");
    return 1;
  }
  if (state == UndoState::kNone || state == UndoState::kUnreadable)
    console_.PrintLine("Removed the remains of an undo area (" + std::string(kUndoDirectory) +
                       "): the installation stays at v" + header_.DataVersion() + ".");
  else
    console_.PrintLine(std::string(state == UndoState::kDiscarding ? "Completed the removal of" : "Removed") +
                       " the undo area (" + HumanBytes(size.bytes) + " in " + FilesText(size.files) +
                       "): the installation stays at v" + header_.DataVersion() + ".");
  for (const std::string& dir : removal.keptDirectories)
    console_.PrintLine("Kept the directory " + Shown(dir) + ": it holds files the undo did not make.");
  return 0;
}

// The board's user for as long as the program looks at the installation (board_user.h).
class AsTheBoardsUser {
 public:
  explicit AsTheBoardsUser(FileSystem& files) : files_(files), user_(ActAsBoardUser(files)) {}
  // Where the installation directory is root's: the rest of what tells whose the board is (board_user.h), and the
  // exit code when the program cannot act as that user, after saying why.
  std::optional<int> Complete(Console& console) {
    if (user_.directoriesToLook) user_ = ActAsOwnerOfItsDirectories(files_);
    return Refusal(console);
  }
  ~AsTheBoardsUser() { files_.ActAsProcess(); }
  AsTheBoardsUser(const AsTheBoardsUser&) = delete;
  AsTheBoardsUser& operator=(const AsTheBoardsUser&) = delete;

  // The exit code when the program cannot act as the board's user, after saying why.
  std::optional<int> Refusal(Console& console) const {
    std::string reason;
    if (user_.found == BoardUser::Found::kSeveralUsers) {
      std::string names;
      for (size_t i = 0; i < user_.owners.size(); ++i)
        names += (i == 0 ? "" : i + 1 == user_.owners.size() ? " and " : ", ") + UserText(user_.owners[i]);
      console.PrintLine("The installation's directories belong to more than one user (" + names +
                        "): run the updater as the board's user; nothing was changed.");
      reason = "its directories belong to " + names;
    } else if (user_.found == BoardUser::Found::kCannotAct) {
      console.PrintLine("The updater cannot act as the board's user, " + UserText(user_.uid) +
                        ": run it as that user; nothing was changed.");
      reason = std::strerror(user_.err);
    } else {
      return std::nullopt;
    }
    NoteFileFailure("act as the board's user in", ".", user_.err, reason.c_str());
    SayWhy(files_, kNothingChanged);
    return 1;
  }

 private:
  FileSystem& files_;
  BoardUser user_;
};

// The options that look at no installation.
bool LooksAtNoBoard(std::string_view first) {
  return first.starts_with("-") && first != "--check" && first != "--restore" && first != "--discard-undo" &&
         first != "--no-undo";
}

}  // namespace

std::string PartlyAppliedLine(const std::string& step) {
  return "UPGRADE STOPPED: " + step +
         " is partly applied: a file of it could not be renamed or erased. Fix what the error names (a file or "
         "directory that is immutable, append-only or not writable, a failing device) and run the updater again: it "
         "completes the step.";
}

int RunUpdater(int argc, const char* const* argv, const Ladder& ladder, FileSystem& files, Console& console,
               Transaction& transaction) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (int exitCode = 0;
      LooksAtNoBoard(first) && RunOption(first, argc > 2 ? argv[2] : "", false, ladder, files, console, exitCode))
    return exitCode;
  AsTheBoardsUser user(files);
  if (const std::optional<int> refused = user.Refusal(console)) return RunRecord::Process().Ended(*refused);
  const auto afterLock = [&user, &console] { return user.Complete(console); };
  if (first == "--restore") {
    const bool force = argc > 2 && std::string_view(argv[2]) == "--force";
    return RunRecord::Process().Ended(Updater(files, console, transaction, afterLock).Restore(force));
  }
  if (first == "--discard-undo")
    return RunRecord::Process().Ended(Updater(files, console, transaction, afterLock).DiscardUndo());
  // --no-undo comes first; what follows it means what it means without it.
  const bool keepUndo = first != "--no-undo";
  if (!keepUndo) --argc, ++argv;
  // The check takes no lock: it looks at the board at once.
  if (argc > 1 && std::string_view(argv[1]) == "--check")
    if (const std::optional<int> refused = user.Complete(console)) return *refused;
  if (int exitCode = 0;
      argc > 1 && RunOption(argv[1], argc > 2 ? argv[2] : "", !keepUndo, ladder, files, console, exitCode))
    return exitCode;
  Updater updater(files, console, transaction, afterLock);
  return RunRecord::Process().Ended(updater.Main(argc, argv, ladder, keepUndo));
}

}  // namespace kelvor
