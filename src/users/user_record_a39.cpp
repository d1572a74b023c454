// Rung 1.12 A37: users.dat from the old user record into the A39 user record (both 1536 bytes).
#include "users/user_record_a39.h"

#include <string>

#include "lib/bytes.h"
#include "lib/dates.h"
#include "lib/record_file_conversion.h"
#include "lib/record_moves.h"
#include "users/password_data.h"
#include "users/user_record.h"

namespace kelvor {
namespace {

// Old offset -> A39 offset, in the order of the old record. Old bytes 1088-1089, 1092-1099, 1142-1145, 1147 and
// 1153-1535 are dropped. The dates (old 923, 933, 1044, 1048) and the password structure are special steps below.
constexpr MoveRow kA39UserRows[] = {
    Raw(0, 0, 4),  // permanent number
    Raw(4, 4, 4),
    Text(8, 30, 109, 30),
    Text(39, 30, 140, 30),
    Text(70, 15, kUserPendingPassword, kPendingPasswordCapacity),  // the plain password, kept for the A40 step
    Text(86, 30, 171, 30),
    Text(117, 25, 202, 25),
    Text(143, 9, 228, 9),
    Repeat(Text(153, 15, 238, 15), 2),
    Raw(185, 270, 4),
    Raw(189, 274, 1),
    Text(190, 60, 275, 60),
    Repeat(Text(251, 60, 336, 60), 10),  // ten Str[60] in a row
    Text(861, 30, 946, 30),
    Text(892, 20, 977, 20),
    Raw(913, 998, 4),
    Raw(917, 1002, 4),
    Raw(921, 1006, 2),
    Raw(932, 1012, 1),
    Text(942, 20, 1017, 20),
    Text(963, 4, 1038, 4),
    Raw(968, 1043, 4),        // four 1-byte fields
    Text(972, 20, 1047, 45),  // widened
    Text(993, 50, 1093, 80),  // widened
    Raw(1052, 1243, 4),
    Repeat(Raw(1056, 1247, 2), 3),
    Raw(1062, 1253, 24),  // six 4-byte values
    Raw(1086, 1277, 2),
    Raw(1090, 1279, 2),
    Repeat(Raw(1100, 1281, 2), 4),
    Raw(1108, 1289, 20),  // twenty 1-byte elements
    Repeat(Raw(1128, 1388, 1), 3),
    Raw(1131, 1391, 4),
    Raw(1135, 1395, 7),  // seven 1-byte fields
    Raw(1146, 1402, 1),
    Raw(1148, 1403, 1),
    Raw(1149, 1404, 4),
};
constexpr auto kA39UserMoves = MoveTable<kUserRecordSize, kUserRecordSize, kA39UserRows>();

struct DateTextMove {
  uint32_t from;  // DateText (Str[8])
  uint32_t to;    // JulianDay
};
constexpr DateTextMove kA39DateTexts[] = {{923, 1008}, {933, 1013}};

struct DosDateTimeMove {
  uint32_t from;  // DosDateTime
  uint32_t to;    // UnixTime
};
constexpr DosDateTimeMove kA39DateTimes[] = {{1044, 1235}, {1048, 1239}};

constexpr uint32_t kOldPassword = 70;  // Str[15]
constexpr size_t kOldPasswordCapacity = 15;

void ConvertUserRecordToA39(const uint8_t* oldRec, uint8_t* newRec) {
  ApplyMoves(kA39UserMoves, oldRec, newRec);
  // Every packed value is converted, 0 included (it reads as 1979-11-30).
  for (const auto& d : kA39DateTimes) PutI32(newRec + d.to, DosDateTimeToUnixTime(GetU32(oldRec + d.from)));
  // A text that is not a valid date means no date.
  for (const auto& d : kA39DateTexts) {
    std::string text = GetStr(oldRec + d.from, 8);
    PutI32(newRec + d.to, IsValidDateText(text) ? DateTextToJulianDay(text) : 0);
  }
  // The int32 at 1408 stays 0. The password goes in as it stands; upper-casing is the A40 conversion's.
  StorePasswordText(GetStr(oldRec + kOldPassword, kOldPasswordCapacity), newRec + kUserPassword);
}

}  // namespace

Outcome ConvertUsersToA39(Run& run) {
  return RunRecordFileConversion(run, UserFileConversion(run.DataPath(), ConvertUserRecordToA39));
}

void PlanUsersToA39(Planner& planner) {
  PlanRecordFileConversion(planner, UserFileConversion(planner.DataPath(), ConvertUserRecordToA39));
}

}  // namespace kelvor
