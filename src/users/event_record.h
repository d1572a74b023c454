// Rung 1.12 A37: event.dat from 412-byte into 640-byte records.
#pragma once

#include <cstddef>

#include "lib/outcome.h"
#include "lib/plan.h"
#include "lib/run.h"

namespace kelvor {

// Bytes per record of event.dat before and after the conversion.
inline constexpr size_t kOldEventSize = 412;
inline constexpr size_t kEventSize = 640;

// Prints "Updating Event records to 1.12 : " and its outcome; writes event.new beside event.dat for the rung's
// commit to swap in. Success when event.new was written completely and staged, or when there is no event.dat.
Outcome ConvertEvents(Run& run);
void PlanEvents(Planner& planner);

}  // namespace kelvor
