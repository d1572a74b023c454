#include "driver/check_mode.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "driver/board_at_work.h"
#include "driver/free_space.h"
#include "driver/installation_files.h"
#include "driver/installation_lock.h"
#include "driver/plan_check.h"
#include "driver/plan_report.h"
#include "driver/preflight.h"
#include "lib/config_header.h"
#include "lib/file_errors.h"
#include "lib/file_failure.h"
#include "lib/journal.h"
#include "lib/paths.h"
#include "lib/run.h"
#include "lib/transaction.h"
#include "lib/undo.h"

namespace kelvor {
namespace {

using Severity = Finding::Severity;

std::string Reason(int err) { return std::strerror(err); }

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The check of one installation. It only reads: every file is looked at with a status, an access test, a listing
// or an open for reading; the lock is taken without waiting and given back before the summary.
class Check {
 public:
  Check(const Ladder& ladder, FileSystem& files, Console& console, bool verbose)
      : ladder_(ladder), files_(files), console_(console), verbose_(verbose) {}

  int Main();

 private:
  void Add(Severity severity, std::string text) {
    if (said_.insert(text).second) findings_.push_back({severity, std::move(text)});
  }
  void Error(std::string text) { Add(Severity::kError, std::move(text)); }
  void Warning(std::string text) { Add(Severity::kWarning, std::move(text)); }
  void Note(std::string text) { Add(Severity::kNote, std::move(text)); }

  void CheckLock();
  bool LoadHeader();
  // The revision the rungs start from: kelvor.dat's, or the one an unfinished step would stamp.
  std::string CheckJournal();
  void CheckBoardAtWork(const std::string& revision);
  // What an undo area of earlier runs holds, and whether it keeps a run from starting.
  void CheckUndo(const std::string& revision);
  void CheckRung(const Rung& rung);

  // The rungs' plans, tested item by item, and their free space. The first stop they find is the verdict. Each
  // rung's plan is shown before its findings, and what the undo keeps after them.
  void CheckRungs(const std::vector<const Rung*>& rungs, const std::string& revision);
  // Lines shown before the finding at `at` (at the end: findings_.size()).
  void Show(size_t at, std::vector<std::string> lines) { shown_.emplace_back(at, std::move(lines)); }

  int Summary();

  // A problem that keeps a run from starting.
  void Refusal(std::string text) {
    noStart_ = true;
    Error(std::move(text));
  }

  const Ladder& ladder_;
  FileSystem& files_;
  Console& console_;
  bool verbose_;
  ApplyTest applyTest_{files_};
  ConfigHeader header_;
  pid_t lockHolder_ = 0;  // another run of the updater at work, when it is known
  std::vector<Finding> findings_;
  std::vector<std::pair<size_t, std::vector<std::string>>> shown_;  // the plan's lines, by the finding they precede
  std::set<std::string> said_;
  bool noStart_ = false;             // a run would refuse to start
  bool convertsNothing_ = false;     // the revision is not on the ladder
  std::optional<PlannedStop> stop_;  // where a run would stop
  Undo undo_{files_};                // what a run (keeping an undo, as it does unless told not to) starts from
  UndoSize undoHeld_;                // what the undo of earlier runs holds
};

void Check::CheckUndo(const std::string& revision) {
  undo_.Bind(header_.SystemPath(), {});
  switch (undo_.Load(revision)) {
    case UndoState::kNone:
      break;
    case UndoState::kPresent: {
      if (undo_.Manifest().version < 2) {
        Refusal("The undo area " + std::string(kUndoDirectory) +
                " was written by an earlier version of the updater: a run would refuse to start; remove it with "
                "kelvor-upgrade --discard-undo, or run with --no-undo");
        break;
      }
      const UndoSize size = undoHeld_ = SizeOf(files_, undo_.Manifest());
      Note("Undo area " + std::string(kUndoDirectory) + ": it holds " + HumanBytes(size.bytes) + " in " +
           FilesText(size.files) + "; kelvor-upgrade --restore puts the installation back at v" +
           undo_.Manifest().revision + ", kelvor-upgrade --discard-undo removes it" +
           (revision == kLatestRevision ? "" : ". A run adds what it changes for the first time"));
      break;
    }
    case UndoState::kRestoring:
      Refusal("A restore of this installation is unfinished (" + std::string(RestoreMarker(files_)) +
              "): a run would refuse to start; complete it with kelvor-upgrade --restore");
      break;
    case UndoState::kDiscarding:
      Refusal("A removal of the undo area is unfinished (" + std::string(kUndoManifestDiscarding) +
              "): a run would refuse to start; complete it with kelvor-upgrade --discard-undo");
      break;
    case UndoState::kUnreadable:
      Refusal("The undo area " + std::string(kUndoDirectory) + " cannot be read (" + LastFileFailure().reason +
              "): a run would refuse to start; remove it with kelvor-upgrade --discard-undo, or run with --no-undo");
      break;
  }
}

void Check::CheckLock() {
  InstallationLock lock(files_);
  switch (lock.Take()) {
    case InstallationLock::Result::kTaken:
      break;  // given back at once
    case InstallationLock::Result::kHeld:
      lockHolder_ = lock.holder();
      Refusal("Another run of the updater" +
              (lock.holder() > 0 ? " (process " + std::to_string(lock.holder()) + ")" : std::string()) +
              " is working on this installation: a run would not start until it has ended");
      break;
    case InstallationLock::Result::kFailed:
      Refusal("The installation directory cannot be locked for a run (" + LastFileFailure().reason +
              "): a run would not start");
      break;
  }
}

bool Check::LoadHeader() {
  // Opened for reading only: the check writes nothing. Whether a run could open it for writing is asked below.
  const HeaderRead read = ReadConfigHeader(files_, false, header_);
  switch (read.result) {
    case HeaderRead::Result::kOpenFailed:
      Refusal(read.code == kFileNotFound ? "KELVOR.DAT is not in this directory: run this in the root Kelvor directory"
                                         : "KELVOR.DAT cannot be opened (" + LastFileFailure().reason + ")");
      return false;
    case HeaderRead::Result::kReadFailed:
      Refusal("KELVOR.DAT cannot be read (" + LastFileFailure().reason + ")");
      return false;
    case HeaderRead::Result::kTooShort:
      Refusal("KELVOR.DAT is too short (" + std::to_string(read.got) + " bytes, at least 341 needed): it is damaged");
      return false;
    case HeaderRead::Result::kOk:
      break;
  }
  // A run opens it for reading and writing (for reading only on a read-only file system); every step's plan
  // replaces it with its stamp.
  int err = files_.Accessible(kConfigFileName, R_OK | W_OK);
  if (err == EROFS) err = files_.Accessible(kConfigFileName, R_OK);
  if (err != 0)
    Refusal("KELVOR.DAT cannot be opened for reading and writing (" + Reason(err) +
            "): a run would stop with \"Error opening KELVOR.DAT run this in root Kelvor directory\"");
  return true;
}

std::string Check::CheckJournal() {
  std::string revision = header_.DataVersion();
  const LeftJournal left = ExamineJournal(files_, kJournalFileName, kConfigFileName);
  const std::string name(kJournalFileName);
  const std::string step =
      left.identity ? " (v" + left.identity->from + " -> v" + left.identity->to + ")" : std::string();
  switch (left.state) {
    case LeftJournal::State::kNone:
      return revision;
    case LeftJournal::State::kUnreadable:
      Refusal((LastFileFailure().path == kConfigFileName ? "KELVOR.DAT, which " + name + " must be matched with,"
                                                         : name + ", left by an earlier run,") +
              " cannot be read (" + LastFileFailure().reason + "): a run would stop");
      return revision;
    case LeftJournal::State::kTorn:
      Warning(name + " is the torn journal of an interrupted run: a run would remove it; nothing of it was applied");
      return revision;
    case LeftJournal::State::kUnknownOperation:
      Refusal(name + ", left by an earlier run, holds an operation of kind " + std::to_string(left.unknownKind) +
              ", which this version of the updater does not know: a run would stop and leave it");
      return revision;
    case LeftJournal::State::kStale:
      // The run removes it and goes on: the sysop is warned that this may not be the file meant.
      Warning(name + " is a stale journal of the step v" + left.identity->from + " -> v" + left.identity->to +
              " that does not belong to this KELVOR.DAT (v" + revision +
              "): a run would remove it and its staged files without applying them. Was a backup restored over an "
              "interrupted run? Make sure this is the KELVOR.DAT you mean to convert");
      return revision;
    case LeftJournal::State::kPending:
      break;
  }
  for (const StagedOp& op : left.ops)
    if (const ApplyRefusal refusal = applyTest_.Refusal(op)) {
      Refusal(name + ": the step" + step + " an earlier run left unfinished cannot be completed: " +
              (op.kind == StagedOp::kReplace ? op.target : op.path) + ": " + RefusalText(refusal) +
              ": a run would stop on it");
      return revision;
    }
  Warning(name + ": an earlier run left a step" + step + " unfinished: a run would complete it first");
  if (left.identity && !left.identity->to.empty()) revision = left.identity->to;
  return revision;
}

void Check::CheckBoardAtWork(const std::string& revision) {
  const BoardAtWork work = FindBoardAtWork(files_, InstallationDataFiles(files_, header_, revision));
  for (const OpenDataFile& holder : work.holders)
    // The process that holds the lock is the other run, named as such, not the board.
    if (holder.pid != lockHolder_) Refusal(BoardAtWorkLine(holder) + " A run would refuse to start");
  if (work.noProcessList)
    Warning("/proc cannot be read: whether the board is at work (holding data files open) could not be checked");
  else if (work.unreadableProcesses > 0)
    Warning("Whether " + std::to_string(work.unreadableProcesses) +
            " processes of other users hold data files open could not be checked: /proc does not show their "
            "descriptors to this user. Stop the board before a run, or run the check as root to be sure");
}

// `withoutUndo`: the same rooms for a run with --no-undo, whose old files are freed as it goes.
void AddFreeSpaceFindings(const std::vector<RunRoom>& rooms, const std::vector<RunRoom>& withoutUndo,
                          std::vector<Finding>& findings) {
  for (const auto& [room, stamp] : rooms) {
    std::string text = "Free space on " + room.name + ": the run needs " + HumanBytes(room.bytes, Rounding::kUp) +
                       " and " + FilesText(room.files) + " at most (the step to v" + std::string(stamp) + ")";
    if (!room.spaceKnown) {
      findings.push_back({Severity::kWarning, text + "; the free space there cannot be told"});
      continue;
    }
    text += ", " + HumanBytes(room.bytesFree, Rounding::kDown) + " and " + FilesText(room.filesFree) + " are free";
    if (room.Fits()) {
      findings.push_back({Severity::kNote, text});
      continue;
    }
    text += ": a run would stop before that step";
    const uint64_t device = room.device;  // a structured binding is no variable a lambda may capture (C++17)
    const auto plain = std::find_if(withoutUndo.begin(), withoutUndo.end(),
                                    [device](const RunRoom& r) { return r.room.device == device; });
    if (plain != withoutUndo.end() && plain->room.Fits())
      text += ". Without an undo area it needs " + HumanBytes(plain->room.bytes, Rounding::kUp) +
              ", which fits: kelvor-upgrade --no-undo runs so";
    findings.push_back({Severity::kError, text});
  }
}

void Check::CheckRungs(const std::vector<const Rung*>& rungs, const std::string& revision) {
  ConfigHeader start = header_;
  start.SetDataVersion(revision);
  Planner planner(files_, start);
  RunSpace space(files_), withoutUndo(files_);
  space.KeepUndo(&undo_);
  space.Staged().ListKept();
  PlanCheck check(files_, findings_);
  const PlanReport report(header_.SystemPath(), verbose_);
  std::string from = revision;
  size_t committedKept = 0;  // what the undo keeps of the rungs a run commits
  bool afterReached = true;  // the step before was reached: a blank line first
  for (const Rung* rung : rungs) {
    const size_t at = findings_.size();
    const std::string step = StepName(from, rung->stamp);
    const bool reached = !stop_;
    // As the run meets them: the precondition, the free-space test, then the steps in order.
    const RungPlan plan = PlanRung(planner, *rung);
    std::optional<PlannedStop> stop = check.Rung(*rung, from, plan.precondition);
    const std::vector<FileSystemRoom> rooms = space.Rung(plan.steps, rung->stamp);
    for (const FileSystemRoom& room : rooms)
      if (!stop && !room.Fits()) stop = PlannedStop{step, {}, true, room.name};
    // The first step of a run makes the undo area, where there is none yet.
    if (FileStatus st; rung == rungs.front() && files_.StatusOf(kUndoDirectory, false, st) != 0)
      if (std::optional<PlannedStop> area = check.UndoArea(*rung, from); !stop) stop = area;
    withoutUndo.Rung(plan.steps, rung->stamp);
    const std::optional<PlannedStop> inSteps = check.Rung(*rung, from, plan.steps);
    if (!stop) stop = inSteps;
    if (reached) {
      std::vector<std::string> lines{"", "Step " + step + ":"};
      for (std::string& line : report.Items(plan.steps, rung->stamp)) lines.push_back(std::move(line));
      for (const FileSystemRoom& room : rooms) lines.push_back(PlanReport::Room(room));
      Show(at, std::move(lines));
      stop_ = stop;
      if (!stop) committedKept = space.Staged().KeptFiles().size();
    } else {
      // Its findings still follow: what to correct beyond the first stop.
      std::vector<std::string> lines{"Step " + step + ": not reached, a run stops before it"};
      if (afterReached) lines.insert(lines.begin(), "");
      Show(at, std::move(lines));
    }
    afterReached = reached;
    from = rung->stamp;
  }
  if (!noStart_) {
    std::vector<std::string> lines{""};
    const UndoAccount account = AccountForUndo(files_, undoHeld_, space.Staged().KeptFiles(), committedKept);
    for (std::string& line : UndoLines(account, report, undo_.Manifest().revision, stop_ ? stop_->step : ""))
      lines.push_back(std::move(line));
    lines.emplace_back();
    Show(findings_.size(), std::move(lines));
  }
  AddFreeSpaceFindings(space.Most(), withoutUndo.Most(), findings_);
}

int Check::Summary() {
  int errors = 0, warnings = 0;
  auto shown = shown_.begin();
  for (size_t i = 0; i <= findings_.size(); ++i) {
    for (; shown != shown_.end() && shown->first == i; ++shown)
      for (const std::string& line : shown->second) console_.PrintLine(line);
    if (i == findings_.size()) break;
    const Finding& f = findings_[i];
    const char* word = f.severity == Severity::kError ? "ERROR: " : f.severity == Severity::kWarning ? "WARNING: " : "";
    errors += f.severity == Severity::kError;
    warnings += f.severity == Severity::kWarning;
    console_.PrintLine(word + f.text);
  }
  auto count = [](int n, const char* what) {
    return (n == 0 ? std::string("no") : std::to_string(n)) + " " + what + (n == 1 ? "" : "s");
  };
  console_.PrintLine();
  // The verdict: what the run would do, in the order it meets its problems.
  std::string verdict = "A run would go through.";
  if (noStart_) {
    verdict = "A run would not start: correct the errors first.";
  } else if (convertsNothing_) {
    verdict = "A run would convert nothing: correct the errors first.";
  } else if (stop_ && stop_->noRoom) {
    verdict = "A run would stop before the step " + stop_->step + ": not enough free space on " + stop_->fileSystem +
              ". Correct the errors first.";
  } else if (stop_) {
    verdict = "A run would stop at the step " + stop_->step + (stop_->file.empty() ? "" : " on " + stop_->file) +
              ": correct the errors first.";
  } else if (errors > 0) {
    verdict = "A run would stop or cannot start: correct the errors first.";
  }
  console_.PrintLine("Check: " + count(errors, "error") + ", " + count(warnings, "warning") + ". " + verdict +
                     " Nothing was changed.");
  return errors > 0 || noStart_ || convertsNothing_ || stop_ ? 1 : 0;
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
    Refusal(problem + (notFound ? " (" + LastFileFailure().reason + ")" : std::string()));
    return Summary();
  }
  const std::string revision = CheckJournal();
  CheckUndo(revision);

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
    convertsNothing_ = true;
    Error("KELVOR.DAT holds the revision " + Quoted(revision) +
          ", which the updater does not know: a run would convert nothing");
    return Summary();
  }
  Note("Data file version v" + revision + ": a run would apply " + std::to_string(rungs.size()) +
       (rungs.size() == 1 ? " step: " : " steps: ") + ladder);
  bool usablePaths = true;
  for (const auto& [what, path] : {std::pair{"system path", header_.SystemPath()}, {"data path", header_.DataPath()}})
    if (const std::string problem = HeaderPathProblem(what, path); !problem.empty()) {
      Refusal(problem);
      usablePaths = false;
    }
  if (!usablePaths) return Summary();

  CheckBoardAtWork(header_.DataVersion());  // the run tests the board before it completes a journal
  for (const OutsideFile& file : FilesOutsideInstallation(files_, header_, ladder_, revision)) {
    if (file.otherInstallation.empty())
      Note(OutsideFileText(file) + ": a run rewrites it there");
    else
      Refusal(OutsideFileText(file) +
              ": a run would refuse to start, as it would change that installation's files. "
              "Correct the paths in " +
              file.files + " or run the updater in " + file.otherInstallation);
  }
  CheckRungs(rungs, revision);
  return Summary();
}

}  // namespace

int RunCheck(const Ladder& ladder, FileSystem& files, Console& console, bool verbose) {
  return Check(ladder, files, console, verbose).Main();
}

}  // namespace kelvor
