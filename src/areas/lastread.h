// Rung 1.10 A11: the lastread files (.jlr) of the message bases name their users by permanent number instead of
// by record position in users.dat.
#pragma once

#include "lib/outcome.h"
#include "lib/plan.h"
#include "lib/run.h"

namespace kelvor {

// "Updating Lastread pointers: 1.10 -> 1.12 : ". Re-keys every message base's lastread file; each rewritten file is
// staged beside the original and replaces it at the rung's commit. A failure (after an error text on the line, with
// the rung's transaction marked failed) when a file that exists could not be opened or read, or a rewritten file could
// not be written: then no lastread file is replaced.
Outcome ConvertLastreadPointers(Run& run);
void PlanLastreadPointers(Planner& planner);

}  // namespace kelvor
