// Rung 1.12 A37: fbases.dat into fbases.new in the file base record of 1.12 A39.
#pragma once

#include "lib/outcome.h"
#include "lib/plan.h"
#include "lib/run.h"

namespace kelvor {

// "Updating File Base records to 1.12 : ". Success when fbases.new was written completely and staged, or when
// there is no fbases.dat.
Outcome ConvertFileBaseRecords(Run& run);
void PlanFileBaseRecords(Planner& planner);

}  // namespace kelvor
