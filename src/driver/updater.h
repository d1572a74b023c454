// The driver: runs the whole program against kelvor.dat in the current directory, rung by rung of a ladder.
#pragma once

#include <string_view>

#include "driver/ladder.h"
#include "lib/console.h"
#include "lib/file_system.h"
#include "lib/transaction.h"

namespace kelvor {

// Runs the program and returns its exit code. Every file operation goes through `files`, everything is printed on
// `console`; every rung (and the PASSWORD mode) stages its changes in `transaction`, which is discarded or committed
// before the next one starts. A fatal end (a fatal outcome, a file the run cannot go on from) returns its exit code
// after the rung's changes were dropped.
int RunUpdater(int argc, const char* const* argv, const Ladder& ladder, FileSystem& files, Console& console,
               Transaction& transaction);

// The text printed when a rung stops on a file that could not be read or written.
inline constexpr std::string_view kStoppedLine =
    "UPGRADE STOPPED: a data file could not be read or written. The installation is unchanged since the last "
    "completed step; free disk space or fix the error and run the updater again.";

// The text printed when a restore stops before anything of it was applied.
inline constexpr std::string_view kRestoreStoppedLine =
    "RESTORE STOPPED: nothing of the restore was applied and the undo area is kept. Fix what the error names and "
    "run kelvor-upgrade --restore again.";

// The text printed when a step stops with its journal in place: some of its files may be renamed already, and the
// next run completes it. `step` names it ("the step to v1.12 A44").
std::string PartlyAppliedLine(const std::string& step);

}  // namespace kelvor
