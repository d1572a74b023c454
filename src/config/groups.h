// The group files groups_g.dat and groups_f.dat in the data directory.
#pragma once

#include <string>

#include "lib/outcome.h"
#include "lib/plan.h"
#include "lib/run.h"

namespace kelvor {

// Rung 1.10 A11: "Updating group data       : 1.10 -> 1.12 : ". Converts both group files to the 1.12 layout; a
// failure, after the error on the line and with the rung's transaction marked failed, when a file that is there
// could not be read or written.
Outcome ConvertGroups110(Run& run);
// Rewrites one group file for 1.12 A46; a failure marks the rung's transaction failed.
void UpdateGroupFileA46(Run& run, const std::string& fileName);

// Their plans: a group file that is there is read and written beside itself in the new layout.
void PlanGroups110(Planner& planner);
void PlanGroupFileA46(Planner& planner, const std::string& fileName);

}  // namespace kelvor
