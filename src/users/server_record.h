// Rung 1.12 A37: servers.dat from 128-byte into 384-byte records, with the web root.
#pragma once

#include <cstddef>

#include "lib/outcome.h"
#include "lib/plan.h"
#include "lib/run.h"

namespace kelvor {

// Bytes per record of servers.dat before and after the conversion.
inline constexpr size_t kOldServerSize = 128;
inline constexpr size_t kServerSize = 384;

// Prints "Updating Server records to 1.12 : " and its outcome; writes servers.new beside servers.dat for the
// rung's commit to swap in. Success when servers.new was written completely and staged, or when there is no
// servers.dat.
Outcome ConvertServers(Run& run);
void PlanServers(Planner& planner);

}  // namespace kelvor
