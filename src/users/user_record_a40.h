// Rung 1.12 A39 and the PASSWORD mode: pending passwords moved into the A40 password structure.
#pragma once

#include "lib/outcome.h"
#include "lib/plan.h"
#include "lib/run.h"

namespace kelvor {

// Prints "Updating User records to 1.12 : " and its outcome; writes users.new beside users.dat for the rung's
// commit (or the PASSWORD mode) to swap in. Success when users.new was written completely and staged, or when there
// is no users.dat.
Outcome ConvertUsersToA40(Run& run);
void PlanUsersToA40(Planner& planner);

}  // namespace kelvor
