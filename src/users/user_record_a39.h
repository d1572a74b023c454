// Rung 1.12 A37: users.dat from the old layout into the A39 layout.
#pragma once

#include "lib/outcome.h"
#include "lib/plan.h"
#include "lib/run.h"

namespace kelvor {

// Prints "Updating User records to 1.12 : " and its outcome; writes users.new beside users.dat for the rung's
// commit to swap in. Success when users.new was written completely and staged, or when there is no users.dat.
Outcome ConvertUsersToA39(Run& run);
void PlanUsersToA39(Planner& planner);

}  // namespace kelvor
