// Rung 1.12 A37: the configuration record becomes the A39 record. It keeps its size and every field it carries
// over; only the stretches that the A39 record gives a new meaning are reset.
#include "config/config_a39.h"

#include <cstring>

#include "config/config_file.h"
#include "lib/record_moves.h"

namespace kelvor {
namespace {

struct ByteFill {
  uint32_t offset;
  uint32_t size;
  uint8_t value;
};

// The stretches of the A37 record that A39 resets, in the order they are set.
constexpr ByteFill kA39Fills[] = {
    {2586, 210, 0},  // 70 unused bytes and the four format blocks (filled by the A40 and A44 updates)
    {1137, 21, 0},
    {4391, 22, 0},
    {4414, 22, 0},
    {4471, 33, 0},
    {4639, 7, 0},
    {4735, 31, 0},
    {4883, 399, 0},  // the settings the A40 update and the A47 record use, and the
                     // unused end
    {13, 4, 0},
    {4525, 1, 0},
    {4727, 1, 1},
    {4728, 1, 0},
};

// The Str[80] at 4558 starts as a copy of the one at 503.
constexpr uint32_t kCopiedPathFrom = 503;
constexpr uint32_t kCopiedPathTo = 4558;
constexpr uint32_t kPathCap = 80;

}  // namespace

Outcome ConvertConfigA39(Run& run) {
  run.console.Print("- Updating Base configuration to 1.12 : ");
  ConfigRecord record;
  if (!ReadConfigRecord(run, record)) return Outcome::Failure();
  for (const ByteFill& fill : kA39Fills) std::memset(record.data() + fill.offset, fill.value, fill.size);
  std::memset(record.data() + kCopiedPathTo, 0, kPathCap + 1);
  CopyText(record.data() + kCopiedPathFrom, kPathCap, record.data() + kCopiedPathTo, kPathCap);
  if (!StageConfigRecord(run, record.data(), record.size())) return Outcome::Failure();
  run.console.PrintLine("Success");
  return Outcome::Success();
}

void PlanConfigA39(Planner& planner) { PlanConfigRecord(planner, kConfigRecordSize); }

}  // namespace kelvor
