// The one shape shared by the record file conversions: read every whole record of an old file, build a new record
// from each, and stage the new file beside the old one, which the rung's commit then replaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/outcome.h"
#include "lib/plan.h"
#include "lib/run.h"

namespace kelvor {

struct RecordFileConversion {
  std::string_view label;           // progress text, printed first, e.g. "Updating Event records to 1.12 : "
  std::string oldPath;              // e.g. DataPath + "event.dat"
  std::string newPath;              // e.g. DataPath + "event.new"
  size_t oldSize;                   // bytes per old record
  size_t newSize;                   // bytes per new record
  std::string_view notFoundText;    // old file missing: printed, success, nothing written
  std::string_view openFailText;    // old file cannot be opened: failure; one that is there stops the rung
  std::string_view createFailText;  // new file cannot be created: failure
  std::string_view readFailText;    // old file could not be read to its end: failure
  std::string_view writeFailText;   // new file could not be written completely: failure
  // Builds newRec (newSize zero bytes on entry) from oldRec; number counts the records from 1.
  std::function<void(const uint8_t* oldRec, uint8_t* newRec, uint32_t number)> convert;
  // The closing word of a complete conversion.
  std::string_view doneText = "Success";
  // When set, an old file that cannot be opened and is not there as a file (a missing one included; notFoundText
  // is then not used) is fatal: after openFailText the outcome ends the run with this exit code (theme.dat on rung
  // 1.12 A3).
  std::optional<int> openFailedExitCode{};
};

// Runs the conversion and prints its line ("Success" or one of the texts). On success the new file is staged in the
// run's transaction to replace the old one at the rung's commit. Read and write failures, and an old file that is
// there but cannot be opened, also mark the transaction as failed.
Outcome RunRecordFileConversion(Run& run, const RecordFileConversion& c);

// What the conversion does, as its plan: it reads the old file (a missing one is skipped; one that is no regular
// file fails the step) and writes the new file of the old file's whole records beside it.
void PlanRecordFileConversion(Planner& planner, const RecordFileConversion& c);

}  // namespace kelvor
