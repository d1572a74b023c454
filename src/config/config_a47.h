// Rung 1.12 A46: the configuration record (kelvor.dat) becomes the 8192-byte record of 1.12 A47.
#pragma once

#include "lib/outcome.h"
#include "lib/plan.h"
#include "lib/run.h"

namespace kelvor {

// "Updating Base configuration to 1.12 : ". A failure when kelvor.dat could not be read or written (nothing is
// then committed).
Outcome ConvertConfigA47(Run& run);
void PlanConfigA47(Planner& planner);

}  // namespace kelvor
