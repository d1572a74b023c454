// Rung 1.12 A37: mbases.dat into mbases.new in the message base record of 1.12 A39.
#pragma once

#include "lib/outcome.h"
#include "lib/plan.h"
#include "lib/run.h"

namespace kelvor {

// "Updating Message Base records to 1.12 : ". Success when mbases.new was written completely and staged, or when
// there is no mbases.dat.
Outcome ConvertMessageBaseRecords(Run& run);
void PlanMessageBaseRecords(Planner& planner);

}  // namespace kelvor
