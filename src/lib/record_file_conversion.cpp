#include "lib/record_file_conversion.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "lib/file_entries.h"
#include "lib/file_errors.h"
#include "lib/paths.h"
#include "lib/record_io.h"
#include "lib/transaction.h"

namespace kelvor {

namespace {

constexpr size_t kConversionBlockBytes = 256u << 10;

}  // namespace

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
  // A block of whole records at a time, read where they are converted from and written from where they were
  // converted to, without a copy through either file's buffer. Only the last read of the file comes back short, and
  // a piece shorter than a record at its end is no record.
  const size_t perBlock = std::max<size_t>(1, kConversionBlockBytes / std::max(c.oldSize, c.newSize));
  ScratchBytes oldBlock(perBlock * c.oldSize), newBlock(perBlock * c.newSize);
  uint32_t number = 0;
  bool written = true;
  for (size_t got = oldBlock.size(); written && got == oldBlock.size();) {
    got = in.Read(oldBlock.data(), oldBlock.size());
    const size_t records = got / c.oldSize;
    std::memset(newBlock.data(), 0, records * c.newSize);
    for (size_t i = 0; i < records; ++i)
      c.convert(oldBlock.data() + i * c.oldSize, newBlock.data() + i * c.newSize, ++number);
    written = records == 0 || out.Write(newBlock.data(), records * c.newSize);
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
  const int64_t records = planner.SizeOf(c.oldPath) / static_cast<int64_t>(c.oldSize);
  planner.WritesRecords(c.oldPath, records, records * static_cast<int64_t>(c.newSize), c.newPath);
}

}  // namespace kelvor
