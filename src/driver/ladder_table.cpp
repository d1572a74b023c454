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
#include "driver/ladder.h"
#include "lib/file_entries.h"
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

// Rung 1.12 A40: the theme conversion needs the default prompt set. A directory or FIFO at its name is none.
Outcome PromptsFilePresent(Run& run) {
  const std::string prompts = run.DataPath() + "prompts.dat";
  if (!NamesNoFile(run.files, prompts)) return Outcome::Success();
  FileStatus st;
  const int err = HasZeroByte(prompts) ? ENOENT : run.files.StatusOf(CutFileName(prompts), true, st);
  if (err != 0)
    NoteFileFailure("find", prompts, err);
  else
    NoteFileFailure("find", prompts, 0,
                    st.kind == FileStatus::Kind::kDirectory ? "it is a directory" : "it is no regular file");
  run.console.PrintLine("Copy prompts.dat as detailed in upgrade instructions");
  return Outcome::Fatal(1);
}

void PlanPromptsFilePresent(Planner& planner) {
  planner.Reads(planner.DataPath() + "prompts.dat", Access::kRead, IfNot::kEndsRun,
                "Copy prompts.dat as detailed in upgrade instructions");
}

// The rung ignores whether default.bak is erased: one that cannot be (a directory of that name, an immutable or
// append-only file, a directory the run may not write) stays, and the rung goes on. Only an erase that can be
// applied goes into the rung's journal, so that a power cut cannot part it from the rung's stamp.
bool BackupErasable(FileSystem& files, const std::string& backup) {
  return !ApplyTest(files).Refusal({StagedOp::kErase, backup, {}, 0, {}});
}

Outcome EraseDefaultBackup(Run& run) {
  const std::string backup = run.DataPath() + "default.bak";
  if (BackupErasable(run.files, backup)) run.transaction.Erase(backup, true);
  return Outcome::Success();
}

void PlanEraseDefaultBackup(Planner& planner) {
  const std::string backup = planner.DataPath() + "default.bak";
  if (BackupErasable(planner.Files(), backup)) planner.Erases(backup);
}

}  // namespace

const Ladder& StandardLadder() {
  static const Ladder ladder{
      .rungs =
          {
              {.accepts = {"1.10 A11"},
               .steps = {{ConvertLastreadPointers, PlanLastreadPointers},
                         {ConvertGroups110, PlanGroups110},
                         {CreateFileListIndexes, PlanFileListIndexes}},
               .stamp = "1.12 A3"},
              // A failed write of the theme records stops the rung through the transaction.
              {.accepts = {"1.12 A3"}, .steps = {{UpdateThemeRecords, PlanThemeRecords}}, .stamp = "1.12 A19"},
              {.accepts = {"1.12 A19"},
               .steps = {{ConvertScanSettings, PlanScanSettings}},
               .outcomes = Outcomes::kEachMustSucceed,
               .failureLines = {"An error occured during conversion.",
                                "You may need to delete *.scn in the DATA directory", "and MSGS directory"},
               .stamp = "1.12 A37"},
              // Order: configuration, users, file bases, message bases, servers, events.
              {.accepts = {"1.12 A37"},
               .steps = {{ConvertConfigA39, PlanConfigA39},
                         {ConvertUsersToA39, PlanUsersToA39},
                         {ConvertFileBaseRecords, PlanFileBaseRecords},
                         {ConvertMessageBaseRecords, PlanMessageBaseRecords},
                         {ConvertServers, PlanServers},
                         {ConvertEvents, PlanEvents}},
               .outcomes = Outcomes::kEachMustSucceed,
               .stamp = "1.12 A39"},
              // Order: users (the A40 passwords), then the A40 configuration update.
              {.accepts = {"1.12 A39"},
               .steps = {{ConvertUsersToA40, PlanUsersToA40}, {UpdateConfigA40, PlanConfigA40}},
               .outcomes = Outcomes::kEachMustSucceed,
               .stamp = "1.12 A40"},
              // The prompts.dat check before the theme conversion, the erase of default.bak after it.
              {.accepts = {"1.12 A40", "1.12 A43"},
               .precondition = Step{PromptsFilePresent, PlanPromptsFilePresent},
               .steps = {{ConvertThemeData, PlanThemeData}, {EraseDefaultBackup, PlanEraseDefaultBackup}},
               .stamp = "1.12 A44"},
              {.accepts = {"1.12 A44"}, .steps = {{UpdateConfigA46, PlanConfigA46}}, .stamp = "1.12 A46"},
              {.accepts = {"1.12 A46"},
               .steps = {{ConvertConfigA47, PlanConfigA47}},
               .outcomes = Outcomes::kEachMustSucceed,
               .stamp = "1.12 A47"},
          },
      .passwordConversion = ConvertUsersToA40,
  };
  return ladder;
}

}  // namespace kelvor
