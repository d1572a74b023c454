// Reading and replacing kelvor.dat for the configuration conversions. The file is never rewritten in place: each
// conversion stages the whole new record beside it and the rung's commit renames it over kelvor.dat.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "lib/plan.h"
#include "lib/run.h"

namespace kelvor {

// The record of revisions 1.12 A37 to 1.12 A46, and the one of 1.12 A47.
inline constexpr size_t kConfigRecordSize = 5282;
inline constexpr size_t kConfigA47Size = 8192;

using ConfigRecord = std::array<uint8_t, kConfigRecordSize>;

// Reads the first 5282 bytes of kelvor.dat as it stands in the run's rung (its staged copy, when an earlier conversion
// of the rung wrote one); bytes a shorter file does not hold are zero. On failure the error is printed on the line
// ("CANNOT OPEN KELVOR.DAT", or "CANNOT READ KELVOR.DAT" after marking the rung as failed) and false is returned.
bool ReadConfigRecord(Run& run, ConfigRecord& record);

// Stages `size` bytes as the new kelvor.dat (its permissions kept). On failure prints "CANNOT WRITE KELVOR.DAT",
// marks the rung as failed and returns false; kelvor.dat itself is untouched either way until the commit.
bool StageConfigRecord(Run& run, const uint8_t* data, size_t size);

// The plan of a configuration conversion: it reads kelvor.dat's record (without it the step fails) and stages a
// record of `size` bytes.
void PlanConfigRecord(Planner& planner, size_t size);

}  // namespace kelvor
