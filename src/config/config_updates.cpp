// Updates of the 5282-byte configuration record on rungs 1.12 A39, 1.12 A40 and 1.12 A44: they set values in place
// within the record and stage it whole.
#include "config/config_updates.h"

#include <cstring>
#include <string>

#include "config/config_file.h"
#include "config/groups.h"
#include "lib/bytes.h"
#include "lib/console.h"
#include "lib/text.h"
#include "lib/transaction.h"

namespace kelvor {
namespace {

// The four date and time format blocks of 35 bytes.
constexpr uint32_t kFormatBlocks[] = {2656, 2691, 2726, 2761};
constexpr uint32_t kFormatBlockSize = 35;
// The block's first five fields are named by their place: nothing here interprets them.
constexpr uint32_t kBlockByte0 = 0;           // uint8
constexpr uint32_t kBlockByte1 = 1;           // uint8
constexpr uint32_t kBlockWord2 = 2;           // 2-byte integer
constexpr uint32_t kBlockLong4 = 4;           // 4-byte integer
constexpr uint32_t kBlockByte8 = 8;           // uint8
constexpr uint32_t kBlockDateTimeFormat = 9;  // Str[25]
constexpr uint32_t kDateTimeFormatCap = 25;

constexpr uint32_t kSystemPath = 17;  // Str[80]
constexpr uint32_t kThemePath = 341;  // Str[80]
constexpr uint32_t kPathCap = 80;
constexpr uint32_t kThemeName = 1158;  // Str[20]
constexpr uint32_t kThemeNameCap = 20;
constexpr uint32_t kSetTo50 = 4124;  // uint8

// The A40 settings within the stretch that A39 cleared.
constexpr uint32_t kA40Byte4883 = 4883;  // uint8, set to 1
constexpr uint32_t kA40Byte4884 = 4884;  // uint8, set to 7
constexpr uint32_t kA40Zero4885 = 4885;  // 4 x uint8, set to 0
constexpr uint32_t kA40Long4889 = 4889;  // 4-byte integer, set to 1000

constexpr const char* kLabel = "Updating Base configuration to 1.12 : ";

// A40 and A44 write the blocks alike: every field of a block is set, so the block is written whole.
void SetFormatBlocks(uint8_t* record) {
  for (uint32_t at : kFormatBlocks) {
    uint8_t* block = record + at;
    std::memset(block, 0, kFormatBlockSize);
    block[kBlockByte0] = 0;
    block[kBlockByte1] = 0;
    PutU16(block + kBlockWord2, 9);
    PutU32(block + kBlockLong4, 1000);
    block[kBlockByte8] = 1;
    PutStr(block + kBlockDateTimeFormat, kDateTimeFormatCap, "YYYY.MM.DD HH:II:SS");
  }
  record[kSetTo50] = 50;
}

}  // namespace

Outcome UpdateConfigA40(Run& run) {
  run.console.Print(kLabel);
  ConfigRecord record;
  if (!ReadConfigRecord(run, record)) return Outcome::Failure();
  SetFormatBlocks(record.data());
  record[kA40Byte4883] = 1;
  record[kA40Byte4884] = 7;
  std::memset(record.data() + kA40Zero4885, 0, 4);
  PutU32(record.data() + kA40Long4889, 1000);
  if (!StageConfigRecord(run, record.data(), record.size())) return Outcome::Failure();
  run.console.PrintLine("Success");
  return Outcome::Success();
}

Outcome UpdateConfigA44(Run& run) {
  run.console.Print(kLabel);
  ConfigRecord record;
  if (!ReadConfigRecord(run, record)) return Outcome::Failure();
  SetFormatBlocks(record.data());
  // The themes now live in one directory per theme under the installation root.
  std::string themePath = GetStr(record.data() + kSystemPath, kPathCap) + "themes" + "/";
  std::memset(record.data() + kThemePath, 0, kPathCap + 1);
  PutStr(record.data() + kThemePath, kPathCap, themePath);
  // Theme directory names are lower case; only the name's characters change.
  PutStr(record.data() + kThemeName, kThemeNameCap, LowerCaseText(GetStr(record.data() + kThemeName, kThemeNameCap)));
  if (!StageConfigRecord(run, record.data(), record.size())) return Outcome::Failure();
  run.console.PrintLine("Success");
  return Outcome::Success();
}

Outcome UpdateConfigA46(Run& run) {
  run.console.Print("- Updating Base configuration to 1.12 : ");
  ConfigRecord record;
  if (!ReadConfigRecord(run, record)) return Outcome::Failure();
  for (uint32_t at : kFormatBlocks) record[at + kBlockByte0] = 1;
  if (!StageConfigRecord(run, record.data(), record.size())) return Outcome::Failure();
  run.console.PrintLine("Done");

  run.console.Print("- Updating group data                 : ");
  UpdateGroupFileA46(run, "groups_g.dat");
  if (run.transaction.IoFailed()) return Outcome::Failure();
  UpdateGroupFileA46(run, "groups_f.dat");
  if (run.transaction.IoFailed()) return Outcome::Failure();
  run.console.PrintLine("Done");
  return Outcome::Success();
}

void PlanConfigA40(Planner& planner) { PlanConfigRecord(planner, kConfigRecordSize); }

void PlanConfigA46(Planner& planner) {
  PlanConfigRecord(planner, kConfigRecordSize);
  PlanGroupFileA46(planner, "groups_g.dat");
  PlanGroupFileA46(planner, "groups_f.dat");
}

}  // namespace kelvor
