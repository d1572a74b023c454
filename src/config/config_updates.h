// Updates of the 5282-byte configuration record (kelvor.dat) in place for 1.12 A40, A44 and A46. Each prints its own
// progress line and fails when kelvor.dat or a group file could not be read or written (nothing is then committed).
#pragma once

#include "lib/outcome.h"
#include "lib/plan.h"
#include "lib/run.h"

namespace kelvor {

// Rung 1.12 A39: fills the new blocks of 1.12 A40.
Outcome UpdateConfigA40(Run& run);
void PlanConfigA40(Planner& planner);
// Theme conversion: sets the theme path and name of 1.12 A44.
Outcome UpdateConfigA44(Run& run);
// Rung 1.12 A44: the 1.12 A46 settings and the two group file rewrites.
Outcome UpdateConfigA46(Run& run);
void PlanConfigA46(Planner& planner);

}  // namespace kelvor
