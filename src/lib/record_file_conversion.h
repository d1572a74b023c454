// The one shape shared by the record file conversions: read every whole record of an old file, build a new record
// from each, and stage the new file beside the old one, which the rung's commit then replaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kelvor {

struct RecordFileConversion {
  std::string_view label;           // progress text, printed first, e.g. "Updating Event records to 1.12 : "
  std::string oldPath;              // e.g. DataPath + "event.dat"
  std::string newPath;              // e.g. DataPath + "event.new"
  size_t oldSize;                   // bytes per old record
  size_t newSize;                   // bytes per new record
  std::string_view notFoundText;    // old file missing: printed, result true, nothing written
  std::string_view openFailText;    // old file cannot be opened: result false
  std::string_view createFailText;  // new file cannot be created: result false
  std::string_view readFailText;    // old file could not be read to its end: result false
  std::string_view writeFailText;   // new file could not be written completely: result false
  // Builds newRec (newSize zero bytes on entry) from oldRec; number counts the records from 1.
  std::function<void(const uint8_t* oldRec, uint8_t* newRec, uint32_t number)> convert;
  // The closing word of a complete conversion.
  std::string_view doneText = "Success";
  // When set, an old file that cannot be opened (a missing one included; notFoundText is then not used) is fatal:
  // after openFailText this is called, and it ends the process (theme.dat on rung 1.12 A3).
  void (*openFailedFatal)() = nullptr;
};

// Runs the conversion and prints its line ("Success" or one of the texts). On success the new file is staged to
// replace the old one at the rung's commit. Read and write failures also mark the rung's transaction as failed.
bool RunRecordFileConversion(const RecordFileConversion& c);

}  // namespace kelvor
