// How the program ends when its standard output could not be written (a full disk, a closed descriptor, a pipe
// whose reader is gone).
#pragma once

#include "lib/console.h"

namespace kelvor {

// Closes standard output and returns the program's exit code. --help, --version and --check exist for what they
// print (`answer`): when it is lost they exit 1, with a line on stderr. A run's commits are what matter: it has gone
// on to its end, and a line on stderr says that its output was lost; its exit code stays `exitCode`.
int EndOutput(StdoutConsole& console, bool answer, int exitCode);

}  // namespace kelvor
