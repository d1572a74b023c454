// The three options the first argument may name: --check (with --verbose after it), --help and --version. Any other
// argument starting with
// "-" is refused with exit code 2; any other argument, or none, runs the upgrade ("PASSWORD" keeps its meaning
// there).
#pragma once

#include <string_view>

#include "driver/ladder.h"
#include "lib/console.h"
#include "lib/file_system.h"

namespace kelvor {

// Runs the option `argument` names (or refuses an unknown one) and sets exitCode; false when it is no option.
// `next`: the argument after it, which only --check looks at (--verbose).
bool RunOption(std::string_view argument, std::string_view next, const Ladder& ladder, FileSystem& files,
               Console& console, int& exitCode);

// The command line asks for --check, --help or --version: what they print is what they are for.
bool AnswersOnStandardOutput(int argc, const char* const* argv);

}  // namespace kelvor
