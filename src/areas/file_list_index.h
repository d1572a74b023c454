// Rung 1.10 A11: every file base listing (".dir") gets an index (".dfx") of one 8-byte key per listing record,
// the CRC-64 of the file's name in capital letters.
#pragma once

#include "lib/outcome.h"
#include "lib/plan.h"
#include "lib/run.h"

namespace kelvor {

// Prints "Creating filebase list indexes           : " and "DONE". A failure, after an error on the line and with
// the rung's transaction marked failed, when a listing or fbases.dat could not be read or an index not written.
Outcome CreateFileListIndexes(Run& run);
void PlanFileListIndexes(Planner& planner);

}  // namespace kelvor
