// Rung 1.12 A37: the configuration record (kelvor.dat) becomes the A39 record.
#pragma once

#include "lib/outcome.h"
#include "lib/plan.h"
#include "lib/run.h"

namespace kelvor {

// "- Updating Base configuration to 1.12 : ". Resets the stretches of the record that 1.12 A39 reuses and stages
// the record; a failure when kelvor.dat could not be read or written (nothing is then committed).
Outcome ConvertConfigA39(Run& run);
void PlanConfigA39(Planner& planner);

}  // namespace kelvor
