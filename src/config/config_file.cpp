/*
 * Loads the configuration record into a fixed-size buffer and stages its replacement through the
 * run's transaction. A conversion reads first, changes bytes in memory and stages last; the
 * planning function declares that same work to the planner.
 */
#include "config/config_file.h"

#include "lib/config_header.h"
#include "lib/file_entries.h"
#include "lib/file_errors.h"
#include "lib/record_io.h"
#include "lib/transaction.h"

namespace kelvor {

bool ReadConfigRecord(Run& run, ConfigRecord& record) {
  // The array may arrive uninitialised; with a 5000-byte file, bytes 5000 to 5281 keep this zero.
  record.fill(0);
  InputFile in(run.files, kConfigRecordSize);
  const std::string path = run.transaction.PathFor(kConfigFileName);
  if (const uint16_t code = in.Open(path, true); code != kFileOk) {
    // A file that is there but will not open marks the rung as failed; otherwise only the line is
    // printed.
    if (OpenFailedOnAFile(run.files, path, code)) return run.IoFailure("CANNOT OPEN KELVOR.DAT");
    run.console.PrintLine("CANNOT OPEN KELVOR.DAT");
    return false;
  }
  in.Read(record.data(), record.size());
  if (in.Error() != kFileOk) {
    return run.IoFailure("CANNOT READ KELVOR.DAT");
  }
  // Closed here: the staged copy read from may be the very file the new record is staged into.
  in.Close();
  return true;
}

bool StageConfigRecord(Run& run, const uint8_t* data, size_t size) {
  OutputFile out(run.transaction, size);
  bool ok = out.Create(kConfigFileName) == kFileOk && out.Write(data, size) && out.Finish() == kFileOk;
  if (ok) return true;
  out.Abandon();
  return run.IoFailure("CANNOT WRITE KELVOR.DAT");
}

void PlanConfigRecord(Planner& planner, size_t size) {
  if (planner.Reads(kConfigFileName, Access::kReadWrite, IfNot::kFails, "CANNOT OPEN KELVOR.DAT"))
    planner.ConfigRecord(size);
}

}  // namespace kelvor
