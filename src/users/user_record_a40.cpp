// Rung 1.12 A39 and the PASSWORD mode: the pending plain password of each A39 user record is stored in the password
// structure, upper-cased, and cleared. The layout does not change.
#include "users/user_record_a40.h"

#include <cstring>
#include <string>

#include "lib/bytes.h"
#include "lib/record_file_conversion.h"
#include "lib/record_moves.h"
#include "users/password_data.h"
#include "users/user_record.h"

namespace kelvor {
namespace {

// The A40 record is the A39 record: carried whole.
constexpr MoveRow kA40UserRows[] = {Raw(0, 0, kUserRecordSize)};
constexpr auto kA40UserMoves = MoveTable<kUserRecordSize, kUserRecordSize, kA40UserRows>();

void ConvertUserRecordToA40(const uint8_t* oldRec, uint8_t* newRec) {
  ApplyMoves(kA40UserMoves, oldRec, newRec);
  uint8_t* pending = newRec + kUserPendingPassword;
  // Only the length byte decides: characters behind a zero length stay as they are. Once cleared, a second run
  // leaves the record alone.
  if (pending[0] == 0) return;
  StorePassword(GetStr(pending, kPendingPasswordCapacity), newRec + kUserPassword);
  std::memset(pending, 0, kPendingPasswordCapacity + 1);
}

}  // namespace

Outcome ConvertUsersToA40(Run& run) {
  return RunRecordFileConversion(run, UserFileConversion(run.DataPath(), ConvertUserRecordToA40));
}

void PlanUsersToA40(Planner& planner) {
  PlanRecordFileConversion(planner, UserFileConversion(planner.DataPath(), ConvertUserRecordToA40));
}

}  // namespace kelvor
