// Rung 1.12 A19: every message and file base scan file goes from a plain array indexed by user record number to
// one record per user of users.dat carrying the user's permanent number in front of the settings.
#pragma once

#include "lib/outcome.h"
#include "lib/plan.h"
#include "lib/run.h"

namespace kelvor {

// Prints "Updating Msg/File scan settings to 1.12 : " and its outcome. A failure when users.dat, mbases.dat or
// fbases.dat cannot be opened (nothing printed then; the driver prints its own lines) or when a scan file could not
// be read or written (printed on the line; the rung's transaction is marked failed).
Outcome ConvertScanSettings(Run& run);
void PlanScanSettings(Planner& planner);

}  // namespace kelvor
