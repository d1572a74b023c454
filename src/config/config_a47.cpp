// Rung 1.12 A46: the 5282-byte configuration record becomes the 8192-byte record of 1.12 A47.
#include <array>
#include <cstring>
#include <string>

#include "config/config_a47_layout.h"
#include "config/config_file.h"
#include "config/config_record.h"
#include "lib/bytes.h"
#include "lib/console.h"

namespace kelvor {

bool ConvertConfigA47() {
  Print("Updating Base configuration to 1.12 : ");
  ConfigRecord oldRec;
  if (!ReadConfigRecord(oldRec)) return false;
  std::array<uint8_t, kConfigA47Size> newRec{};
  ApplyMoves(kA47Moves, oldRec.data(), newRec.data());

  // The grown arrays: each is cleared over its whole new room before its old entries are copied in.
  for (const MoveRow& array : kA47GrownArrays)
    std::memset(newRec.data() + array.move.to, 0, kA47GrownArrayRoom * NewFieldSize(array.move));
  ApplyMoves(kA47GrownArrayMoves, oldRec.data(), newRec.data());

  // AttachPath is built from the SystemPath the table has just copied.
  std::string attachPath = GetStr(newRec.data() + kA47SystemPath, kA47PathCap) + "attach" + "/";
  PutStr(newRec.data() + kA47AttachPath, kA47PathCap, attachPath);

  if (!StageConfigRecord(newRec.data(), newRec.size())) return false;
  PrintLine("Success");
  return true;
}

}  // namespace kelvor
