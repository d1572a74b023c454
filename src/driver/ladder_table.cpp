// The program's ladder of revisions, rung by rung.
#include <cerrno>

#include "areas/file_base_record.h"
#include "areas/file_list_index.h"
#include "areas/lastread.h"
#include "areas/message_base_record.h"
#include "areas/scan_settings.h"
#include "config/config_a39.h"
#include "config/config_a47.h"
#include "config/config_updates.h"
#include "config/groups.h"
#include "driver/free_space.h"
#include "driver/ladder.h"
#include "lib/file_failure.h"
#include "lib/paths.h"
#include "lib/transaction.h"
#include "themes/theme_data.h"
#include "themes/theme_record_update.h"
#include "users/event_record.h"
#include "users/server_record.h"
#include "users/user_record_a39.h"
#include "users/user_record_a40.h"

namespace kelvor {
namespace {

// Rung 1.12 A40: the theme conversion needs the default prompt set.
bool PromptsFilePresent(Run& run) {
  const std::string prompts = run.DataPath() + "prompts.dat";
  FileStatus st;
  const int err = HasZeroByte(prompts) ? ENOENT : run.files.StatusOf(CutFileName(prompts), true, st);
  if (err == 0) return true;
  NoteFileFailure("find", prompts, err);
  run.console.PrintLine("Copy prompts.dat as detailed in upgrade instructions");
  return false;
}

// The rung ignores whether default.bak is erased: one that cannot be (a directory of that name, an immutable or
// append-only file, a directory the run may not write) stays, and the rung goes on. Only an erase that can be
// applied goes into the rung's journal, so that a power cut cannot part it from the rung's stamp.
void EraseDefaultBackup(Run& run) {
  const std::string backup = run.DataPath() + "default.bak";
  if (!ApplyTest(run.files).Refusal({StagedOp::kErase, backup, {}, 0, {}})) run.transaction.Erase(backup, true);
}

}  // namespace

const Ladder& StandardLadder() {
  static const Ladder ladder{
      .rungs =
          {
              {.accepts = {"1.10 A11"},
               .conversions = {ConvertLastreadPointers, ConvertGroups110, CreateFileListIndexes},
               .stamp = "1.12 A3",
               .stages = StagesRung110},
              // A failed write of the theme records stops the rung through the transaction.
              {.accepts = {"1.12 A3"}, .conversions = {UpdateThemeRecords},
               .stamp = "1.12 A19",
               .stages = StagesThemeRecords},
              {.accepts = {"1.12 A19"},
               .conversions = {ConvertScanSettings},
               .outcomes = Outcomes::kEachMustSucceed,
               .failureLines = {"An error occured during conversion.",
                                "You may need to delete *.scn in the DATA directory", "and MSGS directory"},
               .stamp = "1.12 A37",
               .stages = StagesScanFiles},
              // Order: configuration, users, file bases, message bases, servers, events.
              {.accepts = {"1.12 A37"},
               .conversions = {ConvertConfigA39, ConvertUsersToA39, ConvertFileBaseRecords, ConvertMessageBaseRecords,
                               ConvertServers, ConvertEvents},
               .outcomes = Outcomes::kEachMustSucceed,
               .stamp = "1.12 A39",
               .stages = StagesRecordsA39},
              // Order: users (the A40 passwords), then the A40 configuration update.
              {.accepts = {"1.12 A39"},
               .conversions = {ConvertUsersToA40, UpdateConfigA40},
               .outcomes = Outcomes::kEachMustSucceed,
               .stamp = "1.12 A40",
               .stages = StagesRecordsA40},
              // The prompts.dat check before the theme conversion, the erase of default.bak after it.
              {.accepts = {"1.12 A40", "1.12 A43"},
               .conversions = {ConvertThemeData},
               .precondition = PromptsFilePresent,
               .afterSuccess = EraseDefaultBackup,
               .stamp = "1.12 A44",
               .stages = StagesThemeData},
              {.accepts = {"1.12 A44"}, .conversions = {UpdateConfigA46},
               .stamp = "1.12 A46",
               .stages = StagesConfigA46},
              {.accepts = {"1.12 A46"},
               .conversions = {ConvertConfigA47},
               .outcomes = Outcomes::kEachMustSucceed,
               .stamp = "1.12 A47",
               .stages = StagesConfigA47},
          },
      .passwordConversion = ConvertUsersToA40,
  };
  return ladder;
}

}  // namespace kelvor
