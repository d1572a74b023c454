// Rung 1.12 A3: theme.dat from the 768-byte 1.12 A3 records to the 576-byte 1.12 A19 ThemeRecord.
#pragma once

#include <cstdint>

#include "lib/outcome.h"
#include "lib/run.h"

namespace kelvor {

// "Updating Theme definitions: 1.10 -> 1.12 : ". Rewrites theme.dat in the data directory from the 768-byte to the
// 576-byte layout. When theme.dat cannot be opened the outcome is fatal with exit code 0 (the revision stays at
// 1.12 A3); any other failure stops the rung with theme.dat left as it was.
Outcome UpdateThemeRecords(Run& run);

// One 768-byte 1.12 A3 theme record as the update above writes it: the 576-byte 1.12 A19 record (newRec holds
// kThemeRecordSize zero bytes on entry).
void ConvertThemeRecordToA19(const uint8_t* oldRec, uint8_t* newRec);

}  // namespace kelvor
