// The free-space part of the check: for each file system the run writes to, what the rungs still to run stage at
// once against what is available to the process.
#pragma once

#include <vector>

#include "driver/check_mode.h"
#include "driver/ladder.h"
#include "lib/run.h"

namespace kelvor {

// Adds the free-space findings of the rungs a run would apply to the installation `run` describes (its header's
// revision is the one the run starts from). Only reads through run.files.
void CheckFreeSpace(const Run& run, const Ladder& ladder, std::vector<Finding>& findings);

}  // namespace kelvor
