// The options the first argument may name besides --restore and --discard-undo (src/driver/updater.cpp): --check
// (with --verbose after it), --help and --version, also after --no-undo. Any other argument starting with "-" is
// refused with exit code 2, and so are --restore, --discard-undo and --no-undo after --no-undo; any other argument,
// or none, runs the upgrade ("PASSWORD" keeps its meaning there).
#pragma once

#include <string_view>

#include "driver/ladder.h"
#include "lib/console.h"
#include "lib/file_system.h"

namespace kelvor {

// Runs the option `argument` names (or refuses an unknown one, or one that does not go with --no-undo before it) and
// sets exitCode; false when it is no option. `next`: the argument after it, which only --check looks at (--verbose).
bool RunOption(std::string_view argument, std::string_view next, bool afterNoUndo, const Ladder& ladder,
               FileSystem& files, Console& console, int& exitCode);

// The command line asks for --check, --help or --version: what they print is what they are for.
bool AnswersOnStandardOutput(int argc, const char* const* argv);

}  // namespace kelvor
