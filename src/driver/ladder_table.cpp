// The program's ladder of revisions, rung by rung.
#include <cerrno>

#include "areas/base_records.h"
#include "areas/file_list_index.h"
#include "areas/lastread.h"
#include "areas/scan_settings.h"
#include "config/config_record.h"
#include "driver/config_header.h"
#include "driver/ladder.h"
#include "lib/console.h"
#include "lib/file_failure.h"
#include "lib/file_layer.h"
#include "lib/transaction.h"
#include "themes/theme_data.h"
#include "themes/theme_record.h"
#include "users/conversions.h"

namespace kelvor {
namespace {

// Rung 1.12 A40: the theme conversion needs the default prompt set.
bool PromptsFilePresent() {
  if (FileExists(DataPath() + "prompts.dat")) return true;
  NoteFileFailure("find", DataPath() + "prompts.dat", errno);
  PrintLine("Copy prompts.dat as detailed in upgrade instructions");
  return false;
}

// A default.bak that cannot be erased (a directory of that name) stays, like any erase failure here.
void EraseDefaultBackup() {
  const std::string backup = DataPath() + "default.bak";
  if (CanReplaceOrErase(backup)) CurrentTransaction().Erase(backup);
}

// Rung 1.10 A11 does not look at the group conversion's outcome.
bool ConvertGroups110Step() {
  ConvertGroups110();
  return true;
}

// The theme record update has no result of its own; a failed write stops the rung through the transaction.
bool UpdateThemeRecordsStep() {
  UpdateThemeRecords();
  return true;
}

}  // namespace

const Ladder& StandardLadder() {
  static const Ladder ladder{
      {
          {{"1.10 A11"},
           {ConvertLastreadPointers, ConvertGroups110Step, CreateFileListIndexes},
           Outcomes::kIgnored,
           {},
           nullptr,
           nullptr,
           "1.12 A3"},
          {{"1.12 A3"}, {UpdateThemeRecordsStep}, Outcomes::kIgnored, {}, nullptr, nullptr, "1.12 A19"},
          {{"1.12 A19"},
           {ConvertScanSettings},
           Outcomes::kEachMustSucceed,
           {"An error occured during conversion.", "You may need to delete *.scn in the DATA directory",
            "and MSGS directory"},
           nullptr,
           nullptr,
           "1.12 A37"},
          // Order: configuration, users, file bases, message bases, servers, events.
          {{"1.12 A37"},
           {ConvertConfigA39, ConvertUsersToA39, ConvertFileBaseRecords, ConvertMessageBaseRecords, ConvertServers,
            ConvertEvents},
           Outcomes::kEachMustSucceed,
           {},
           nullptr,
           nullptr,
           "1.12 A39"},
          // Order: users (the A40 passwords), then the A40 configuration update.
          {{"1.12 A39"},
           {ConvertUsersToA40, UpdateConfigA40},
           Outcomes::kEachMustSucceed,
           {},
           nullptr,
           nullptr,
           "1.12 A40"},
          // The prompts.dat check before the theme conversion, the erase of default.bak after it.
          {{"1.12 A40", "1.12 A43"},
           {ConvertThemeData},
           Outcomes::kIgnored,
           {},
           PromptsFilePresent,
           EraseDefaultBackup,
           "1.12 A44"},
          {{"1.12 A44"}, {UpdateConfigA46}, Outcomes::kIgnored, {}, nullptr, nullptr, "1.12 A46"},
          {{"1.12 A46"}, {ConvertConfigA47}, Outcomes::kEachMustSucceed, {}, nullptr, nullptr, "1.12 A47"},
      },
      ConvertUsersToA40,
  };
  return ladder;
}

}  // namespace kelvor
