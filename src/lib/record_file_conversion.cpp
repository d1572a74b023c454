#include "lib/record_file_conversion.h"

#include <vector>

#include "lib/file_entries.h"
#include "lib/file_errors.h"
#include "lib/paths.h"
#include "lib/record_io.h"
#include "lib/transaction.h"

namespace kelvor {

Outcome RunRecordFileConversion(Run& run, const RecordFileConversion& c) {
  Console& console = run.console;
  console.Print(c.label);
  InputFile in(run.files);
  uint16_t code = in.Open(c.oldPath, true);
  // A failure to read or write: the rung stops and nothing of it is committed.
  auto ioFailure = [&](std::string_view text) {
    console.PrintLine(text);
    run.transaction.MarkIoFailure();
    return Outcome::Failure();
  };
  // An old file that is there but cannot be opened (another user's, no descriptor left) is no missing one.
  if (OpenFailedOnAFile(run.files, c.oldPath, code)) return ioFailure(c.openFailText);
  if (code != kFileOk && c.openFailedExitCode) {
    console.PrintLine(c.openFailText);
    return Outcome::Fatal(*c.openFailedExitCode);
  }
  if (code == kFileNotFound) {
    console.PrintLine(c.notFoundText);
    return Outcome::Success();
  }
  if (code != kFileOk) {
    console.PrintLine(c.openFailText);
    return Outcome::Failure();
  }
  OutputFile out(run.transaction);
  if (out.Create(c.oldPath, c.newPath) != kFileOk) return ioFailure(c.createFailText);
  std::vector<uint8_t> oldRec(c.oldSize), newRec(c.newSize);
  uint32_t number = 0;
  bool written = true;
  while (in.ReadRecord(oldRec.data(), oldRec.size())) {
    std::fill(newRec.begin(), newRec.end(), 0);
    c.convert(oldRec.data(), newRec.data(), ++number);
    if (!out.Write(newRec.data(), newRec.size())) {
      written = false;
      break;
    }
  }
  if (in.Error() != kFileOk) {
    out.Abandon();
    return ioFailure(c.readFailText);
  }
  if (!written || out.Finish() != kFileOk) {
    out.Abandon();
    return ioFailure(c.writeFailText);
  }
  console.PrintLine(c.doneText);
  return Outcome::Success();
}

void PlanRecordFileConversion(Planner& planner, const RecordFileConversion& c) {
  // As the run opens it: a file that is not there is "not found" (or, where that ends the run, the open failure);
  // a directory, FIFO or device there is an open failure.
  const IfNot failed = c.openFailedExitCode ? IfNot::kEndsRun : IfNot::kFails;
  FileStatus st;
  if (!HasZeroByte(c.oldPath) && planner.SizeOf(c.oldPath) < 0 &&
      planner.Files().StatusOf(CutFileName(c.oldPath), true, st) == 0 && st.kind != FileStatus::Kind::kRegular) {
    planner.Fails(CutFileName(c.oldPath),
                  CutFileName(c.oldPath) +
                      (st.kind == FileStatus::Kind::kDirectory ? " is a directory where a data file belongs"
                                                               : " is no regular file") +
                      " (a run prints \"" + std::string(c.openFailText) + "\")",
                  failed);
    return;
  }
  if (!planner.Reads(c.oldPath, Access::kReadWrite, c.openFailedExitCode ? IfNot::kEndsRun : IfNot::kSkipped,
                     c.openFailedExitCode ? c.openFailText : c.notFoundText))
    return;
  const int64_t bytes = planner.SizeOf(c.oldPath);
  planner.Writes(c.oldPath, bytes / static_cast<int64_t>(c.oldSize) * static_cast<int64_t>(c.newSize), c.newPath);
}

}  // namespace kelvor
