// The --check mode: a run from the installation root that changes nothing (no file created, written, renamed or
// removed, no lock left behind) and lists everything that would stop or spoil a real run, one finding a line, and
// what each step would do (driver/plan_report.h), then a summary line.
#pragma once

#include <string>
#include <vector>

#include "driver/ladder.h"
#include "lib/console.h"
#include "lib/file_system.h"

namespace kelvor {

struct Finding {
  enum class Severity {
    kNote,     // what a run would do (the revision, the rungs it applies): no problem
    kWarning,  // a real run would print a problem but go through
    kError,    // a real run would stop, or cannot start
  };
  Severity severity = Severity::kNote;
  std::string text;  // one line, without its severity word
};

// Runs the check on the installation in the current directory and returns the exit code: 0 when a real run would
// go through, 1 when it would stop or cannot start. Only reads through `files`; prints on `console`. `verbose`
// (--check --verbose): the steps' files are listed one a line, none summed.
int RunCheck(const Ladder& ladder, FileSystem& files, Console& console, bool verbose = false);

}  // namespace kelvor
