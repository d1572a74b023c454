// Rung 1.12 A3: theme.dat from the 768-byte 1.12 A3 records to the 576-byte 1.12 A19 ThemeRecord.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/file_system.h"
#include "lib/outcome.h"
#include "lib/plan.h"
#include "lib/record_io.h"
#include "lib/run.h"
#include "themes/theme_record.h"

namespace kelvor {

// "Updating Theme definitions: 1.10 -> 1.12 : ". Rewrites theme.dat in the data directory from the 768-byte to the
// 576-byte layout. When theme.dat cannot be opened the outcome is fatal with exit code 0 (the revision stays at
// 1.12 A3); any other failure stops the rung with theme.dat left as it was.
Outcome UpdateThemeRecords(Run& run);
void PlanThemeRecords(Planner& planner);

// One 768-byte 1.12 A3 theme record as the update above writes it: the 576-byte 1.12 A19 record (newRec holds
// kThemeRecordSize zero bytes on entry).
void ConvertThemeRecordToA19(const uint8_t* oldRec, uint8_t* newRec);

// theme.dat read as the theme data step of a run that starts at startRevision finds it: a run that starts below
// 1.12 A19 finds the records in the 1.12 A3 layout, which reach that step as the update above leaves them.
class ThemeRecordsAsOfA19 {
 public:
  ThemeRecordsAsOfA19(FileSystem& files, std::string_view startRevision);
  uint16_t Open(const std::string& path) { return in_.Open(path); }
  // The next whole record; false at the end of the file or on a read error (then Error() is set).
  bool Next(ThemeRecord& record);
  uint16_t Error() const { return in_.Error(); }

 private:
  bool a3Layout_;
  InputFile in_;
};

}  // namespace kelvor
