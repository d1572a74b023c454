// The version ladder as data: each rung names the revisions it accepts, its steps in order (each a conversion
// and the plan that describes it: lib/step.h), how their outcomes combine, and the revision it stamps. The driver's
// walk over it is one short loop (updater.h).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "lib/outcome.h"
#include "lib/run.h"
#include "lib/step.h"

namespace kelvor {

inline constexpr std::string_view kLatestRevision = "1.12 A47";

enum class Outcomes {
  kIgnored,          // all conversions run; whether they succeed does not matter
  kEachMustSucceed,  // the first failure stops the rung: no later conversion, no swap, no stamp
};

struct Rung {
  std::vector<std::string_view> accepts;
  // Tested before the free-space test and the steps; a fatal outcome ends the run (the prompts.dat check).
  std::optional<Step> precondition{};
  // The steps, in order: each a conversion and its plan.
  std::vector<Step> steps;
  Outcomes outcomes = Outcomes::kIgnored;
  // Lines the driver prints when the rung fails (rung 1.12 A19).
  std::vector<std::string_view> failureLines{};
  std::string_view stamp;
};

struct Ladder {
  std::vector<Rung> rungs;
  // The user password conversion re-run by the PASSWORD mode at revision 1.12 A40. May be null.
  Conversion passwordConversion = nullptr;
};

// The rung runs on an installation at `version` (revisions compare exactly).
inline bool Accepts(const Rung& rung, std::string_view version) {
  for (auto r : rung.accepts)
    if (version == r) return true;
  return false;
}

// The program's own ladder.
const Ladder& StandardLadder();

}  // namespace kelvor
