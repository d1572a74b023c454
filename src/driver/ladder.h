// The version ladder as data: each rung names the revisions it accepts, its conversions in order, how their
// outcomes combine, and the revision it stamps. The driver's walk over it is one short loop (updater.h).
#pragma once

#include <string_view>
#include <vector>

#include "lib/outcome.h"
#include "lib/run.h"

namespace kelvor {

inline constexpr std::string_view kLatestRevision = "1.12 A47";

// A conversion: prints its own line and returns its outcome. A fatal outcome ends the run: the driver drops the
// rung and ends the process with its exit code.
using Conversion = Outcome (*)(Run& run);

// Adds to `space` what a rung stages (driver/free_space.h).
class StagedSpace;
using Estimate = void (*)(StagedSpace& space);

enum class Outcomes {
  kIgnored,          // all conversions run; whether they succeed does not matter
  kEachMustSucceed,  // the first failure stops the rung: no later conversion, no swap, no stamp
};

struct Rung {
  std::vector<std::string_view> accepts;
  std::vector<Conversion> conversions;
  Outcomes outcomes = Outcomes::kIgnored;
  // Lines the driver prints when the rung fails (rung 1.12 A19).
  std::vector<std::string_view> failureLines{};
  // Run before the conversions; false ends the process with exit code 1 (the prompts.dat check). May be null.
  bool (*precondition)(Run& run) = nullptr;
  // Run after the conversions succeeded, before the commit (the erase of default.bak). May be null.
  void (*afterSuccess)(Run& run) = nullptr;
  std::string_view stamp;
  // What the rung stages at once, for the free-space test before it runs. May be null (nothing is tested).
  Estimate stages = nullptr;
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
