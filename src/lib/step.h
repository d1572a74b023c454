// A step of a rung: a conversion and its plan, which describes before it runs what it will read, write, link,
// make, erase and skip (lib/plan.h). A step cannot be made without both.
#pragma once

#include "lib/outcome.h"
#include "lib/plan.h"
#include "lib/run.h"

namespace kelvor {

// A conversion: prints its own line and returns its outcome. A fatal outcome ends the run: the driver drops the
// rung and returns its exit code.
using Conversion = Outcome (*)(Run& run);
// Its description, given into the planner of its rung.
using PlanOf = void (*)(Planner& planner);

struct Step {
  constexpr Step(Conversion run, PlanOf plan) : run(run), plan(plan) {}
  Conversion run;
  PlanOf plan;
};

}  // namespace kelvor
