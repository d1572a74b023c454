#include "driver/plan_check.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/file_entries.h"
#include "lib/paths.h"
#include "lib/undo_manifest.h"

namespace kelvor {
namespace {

std::string Reason(int err) { return std::strerror(err); }

}  // namespace

std::string RefusalText(const ApplyRefusal& refusal) {
  switch (refusal.what) {
    case ApplyRefusal::What::kDirectory:
      return "it is a directory";
    case ApplyRefusal::What::kDirectoryNotWritable:
    case ApplyRefusal::What::kSticky:
      return refusal.Detail() + " (" + Reason(refusal.err) + ")";
    case ApplyRefusal::What::kLocked:
    case ApplyRefusal::What::kDirectoryLocked:
      return refusal.Detail() + " (chattr)";
    default:
      return Reason(refusal.err);
  }
}

void PlanCheck::Add(Finding::Severity severity, std::string text) {
  // The set takes a copy before the text is moved into the finding; a text said before is dropped,
  // whatever its severity.
  if (said_.insert(text).second) findings_.push_back({severity, std::move(text)});
}

// "{step}" in a plan's text names the step.
std::string PlanCheck::Step(std::string text) const {
  // 6 is the length of "{step}". Each pass searches from the start again, so step_ must not hold
  // "{step}" itself or the loop would not end.
  for (size_t at; (at = text.find("{step}")) != std::string::npos;) text.replace(at, 6, step_);
  return text;
}

void PlanCheck::Stops(const std::string& file, std::string text) {
  // Only the first stop of the rung is kept, and it is set even when Add then drops the text as a
  // repeat.
  if (!stop_) stop_ = PlannedStop{step_, file, false, {}};
  Add(Finding::Severity::kError, std::move(text));
}

void PlanCheck::Spoils(std::string text) { Add(Finding::Severity::kWarning, std::move(text)); }

// True for direct children only: with "a/b" made, "a/b/c" matches but "a/b/c/d" does not until
// "a/b/c" is made too. Both sides are compared without trailing slashes.
bool PlanCheck::InMadeDirectory(const std::string& path) const {
  return made_.count(WithoutTrailingSlashes(DirectoryOf(path))) != 0;
}

void PlanCheck::Reads(const PlanItem& item) {
  const std::string& path = item.path;
  FileStatus st;
  // A system call would cut the name at the zero byte and look at another file, so such a path
  // counts as missing without being looked up.
  const int err = HasZeroByte(path) ? ENOENT : files_.StatusOf(path, true, st);
  std::string problem;
  if (NamesNoFile(files_, path)) {
    // Missing, or no regular file.
    const IfNot then = err != 0 ? item.missing : item.notRegular;
    if (then == IfNot::kSkipped || !FirstTime(path, "missing")) return;
    const std::string what = err != 0                                  ? "is missing"
                             : st.kind == FileStatus::Kind::kDirectory ? "is a directory where a data file belongs"
                                                                       : "is no regular file";
    const std::string with = item.text.empty() ? std::string() : " with \"" + item.text + "\"";
    // The item can demand a stop by itself, or the rung does by requiring each step to succeed;
    // otherwise the problem is only a warning.
    if (then == IfNot::kEndsRun || rung_->outcomes == Outcomes::kEachMustSucceed)
      Stops(path, path + " " + what + ": a run would stop at v" + from_ + with);
    else
      Spoils(path + " " + what + ": the step " + step_ + " prints \"" + item.text + "\" and goes on");
    return;
  }
  if (err != 0) {
    problem = "cannot be looked at (" + Reason(err) + ")";
  } else {
    const bool write = item.access == Access::kReadWrite;
    int access = files_.Accessible(path, write ? R_OK | W_OK : R_OK);
    // On a read-only file system a file opened for reading and writing is opened for reading.
    if (access == EROFS) access = files_.Accessible(path, R_OK);
    if (access != 0)
      problem =
          std::string("cannot be opened for reading") + (write ? " and writing" : "") + " (" + Reason(access) + ")";
  }
  // Unlike a missing file, one that is there but cannot be opened stops the run whatever the
  // item's missing and notRegular say.
  if (!problem.empty() && FirstTime(path, "open"))
    Stops(path, path + " " + problem + ": the step " + step_ + " would stop on it");
}

void PlanCheck::Replaced(const std::string& target, const std::string& staged, const char* how) {
  // Inside a directory the rung makes nothing stands in the way; the directory's making is tested.
  if (InMadeDirectory(target)) return;
  const std::string stagedName = staged.empty() ? StagedNameFor(target) : CutFileName(staged);
  // What an earlier run left at the staged name is cleared, but for a directory: the new file cannot be made.
  if (FileStatus st; !HasZeroByte(stagedName) && files_.StatusOf(stagedName, false, st) == 0 &&
                     st.kind == FileStatus::Kind::kDirectory) {
    if (FirstTime(stagedName, "staged"))
      Stops(stagedName, stagedName + " is a directory where the step " + step_ + " writes the new " + target +
                            ": it would stop on it");
    // Returns even when the directory was reported before: with no staged file there is no
    // replacement to test.
    return;
  }
  const ApplyRefusal refusal = applyTest_.Refusal({StagedOp::kReplace, stagedName, target, 0, {}});
  if (!refusal || !FirstTime(target, "replace")) return;
  // A directory that refuses new entries stops the run at the creation of the staged file, which it names.
  const bool atCreation =
      refusal.what == ApplyRefusal::What::kDirectoryNotWritable || refusal.what == ApplyRefusal::What::kDirectoryLocked;
  // The stop names the file the run would fail on, while the finding's text still speaks of the
  // target.
  const std::string& stopsOn = atCreation ? stagedName : target;
  if (refusal.what == ApplyRefusal::What::kDirectory)
    Stops(stopsOn, target + " is a directory where the step " + step_ + " " + how + ": it would stop on it");
  else
    Stops(stopsOn,
          target + " cannot be replaced: " + RefusalText(refusal) + ": the step " + step_ + " would stop on it");
}

// `verb` is both the word in the text and part of the key for FirstTime, so one path can be
// reported once as erased and once as removed.
void PlanCheck::Operation(const StagedOp& op, const std::string& acted, const char* verb) {
  if (InMadeDirectory(acted)) return;
  const ApplyRefusal refusal = applyTest_.Refusal(op);
  if (refusal && FirstTime(acted, verb))
    Stops(acted,
          acted + " cannot be " + verb + ": " + RefusalText(refusal) + ": the step " + step_ + " would stop on it");
}

// Climbs to the nearest directory that exists and tests on the way back. With only "a" there,
// "a/b/c" asks for "a/b", which asks for "a"; "a" must then be writable and searchable to take
// "b", while "a/b" is not there yet and has no permissions to test.
bool PlanCheck::DirectoryCreatable(const std::string& path) {
  const std::string dir = WithoutTrailingSlashes(path);
  if (dir.empty() || HasZeroByte(dir)) return !HasZeroByte(dir);
  if (made_.count(dir)) return true;
  FileStatus st;
  // Anything but ENOENT settles it here: an existing directory is fine, while another kind of file
  // or a failed lookup means no.
  if (const int err = files_.StatusOf(dir, true, st); err != ENOENT)
    return err == 0 && st.kind == FileStatus::Kind::kDirectory;
  const std::string parent = DirectoryOf(dir);
  if (!DirectoryCreatable(parent)) return false;
  return made_.count(WithoutTrailingSlashes(parent)) || files_.StatusOf(parent, true, st) != 0 ||
         files_.Accessible(parent, W_OK | X_OK) == 0;
}

void PlanCheck::MakesDirectory(const std::string& path) {
  const std::string dir = WithoutTrailingSlashes(path);
  // Below a directory that cannot be made, only that one is named.
  if (unmade_.count(WithoutTrailingSlashes(DirectoryOf(dir)))) {
    // Recorded so that the silence carries further down: if "a" cannot be made, "a/b" and then
    // "a/b/c" are passed over too.
    unmade_.insert(dir);
    return;
  }
  if (!DirectoryCreatable(dir)) {
    unmade_.insert(dir);
    if (FirstTime(dir, "create"))
      Stops(dir, "The directory " + dir + " cannot be created: the step " + step_ + " would stop on it");
  }
  // Also reached when the directory cannot be made, so the files the plan puts in it add no
  // findings of their own.
  made_.insert(dir);
}

void PlanCheck::Item(const PlanItem& item) {
  switch (item.kind) {
    case PlanItem::Kind::kReads:
      Reads(item);
      break;
    case PlanItem::Kind::kWrites:
      Replaced(item.path, item.staged, item.source.empty() ? "writes a file" : "copies a file");
      break;
    case PlanItem::Kind::kLinks:
      Replaced(item.path, {}, "copies a file");
      break;
    case PlanItem::Kind::kMakesDirectory:
      MakesDirectory(item.path);
      break;
    case PlanItem::Kind::kErases:
      Operation({StagedOp::kErase, item.path, {}, 0, {}}, item.path, "erased");
      break;
    case PlanItem::Kind::kRemovesDirectory:
      // The slashes go so that the parent looked up in made_ is that of the directory itself; the
      // operation keeps the path as the plan gives it.
      Operation({StagedOp::kRemoveDir, item.path, {}, 0, {}}, WithoutTrailingSlashes(item.path), "removed");
      break;
    case PlanItem::Kind::kSkips:
      Spoils(Step(item.text));
      break;
    case PlanItem::Kind::kFails:
      if (item.missing == IfNot::kEndsRun || rung_->outcomes == Outcomes::kEachMustSucceed)
        Stops(item.path, Step(item.text) + ": the step " + step_ + " would stop on it");
      else
        Spoils(Step(item.text) + ": the step " + step_ + " fails on it, and the run goes on");
      break;
    case PlanItem::Kind::kConfigRecord:
      break;  // kelvor.dat's stamp is an item of its own
  }
}

std::optional<PlannedStop> PlanCheck::UndoArea(const kelvor::Rung& rung, const std::string& from) {
  rung_ = &rung;
  from_ = from;
  step_ = StepName(from, rung.stamp);
  stop_.reset();
  if (!DirectoryCreatable(kUndoDirectory))
    Stops(kUndoDirectory, std::string("The undo area ") + kUndoDirectory + " cannot be created: the step " + step_ +
                              " would stop on it (kelvor-upgrade --no-undo runs without one)");
  return stop_;
}

std::optional<PlannedStop> PlanCheck::Rung(const kelvor::Rung& rung, const std::string& from, const PlanItems& items) {
  rung_ = &rung;
  from_ = from;
  step_ = StepName(from, rung.stamp);
  stop_.reset();
  made_.clear();
  unmade_.clear();
  for (const PlanItem& item : items) Item(item);
  return stop_;
}

}  // namespace kelvor
