// Rung 1.12 A46: the 5282-byte configuration record becomes the 8192-byte record of 1.12 A47.
#include "config/config_a47.h"

#include <array>
#include <cstring>
#include <string>

#include "config/config_a47_layout.h"
#include "config/config_file.h"
#include "lib/bytes.h"

namespace kelvor {

Outcome ConvertConfigA47(Run& run) {
  run.console.Print("Updating Base configuration to 1.12 : ");
  ConfigRecord oldRec;
  if (!ReadConfigRecord(run, oldRec)) return Outcome::Failure();
  std::array<uint8_t, kConfigA47Size> newRec{};
  ApplyMoves(kA47Moves, oldRec.data(), newRec.data());

  // The grown arrays: each is cleared over its whole new room before its old entries are copied in.
  for (const MoveRow& array : kA47GrownArrays)
    std::memset(newRec.data() + array.move.to, 0, kA47GrownArrayRoom * NewFieldSize(array.move));
  ApplyMoves(kA47GrownArrayMoves, oldRec.data(), newRec.data());

  // AttachPath is built from the SystemPath the table has just copied.
  std::string attachPath = GetStr(newRec.data() + kA47SystemPath, kA47PathCap) + "attach" + "/";
  PutStr(newRec.data() + kA47AttachPath, kA47PathCap, attachPath);

  if (!StageConfigRecord(run, newRec.data(), newRec.size())) return Outcome::Failure();
  run.console.PrintLine("Success");
  return Outcome::Success();
}

void PlanConfigA47(Planner& planner) { PlanConfigRecord(planner, kConfigA47Size); }

}  // namespace kelvor
