#include "driver/options.h"

#include <cstdio>
#include <string>

#include "driver/check_mode.h"

namespace kelvor {
namespace {

constexpr std::string_view kUsage =
    "Usage: kelvor-upgrade [--no-undo] [PASSWORD]\n"
    "       kelvor-upgrade --check [--verbose] | --restore | --discard-undo | --help | --version\n"
    "\n"
    "Kelvor BBS Data File Updater v1.12 A47: brings the data files of a Kelvor BBS installation from the revision\n"
    "stamped in KELVOR.DAT up to 1.12 A47, step by step. Run it from the root directory of the installation (where\n"
    "KELVOR.DAT is), with the board stopped.\n"
    "\n"
    "Unless told not to, the run keeps every file it replaces or erases in an undo area (kelvor.undo beside\n"
    "KELVOR.DAT, second names of the old files: almost no space, no copies), so that --restore can put the\n"
    "installation back as it was before the first run: names, bytes, owners, modes and times. What the board\n"
    "writes after the upgrade is lost by a restore, and the undo is no backup: it lives on the same disk.\n"
    "\n"
    "Only the first argument is looked at (after --no-undo, the one after it), and --verbose after --check:\n"
    "  --check    list everything that would stop or spoil a run, one line each, and what each step would rewrite,\n"
    "             create and erase, with sizes, then a summary; changes nothing\n"
    "  --check --verbose  the same, with every file on a line of its own\n"
    "  --restore  put the installation back as it was before the upgrade, from the undo area, then remove it\n"
    "  --discard-undo  remove the undo area once the upgraded board is good, and free its space\n"
    "  --no-undo  run the upgrade without an undo area (and remove one that earlier runs left)\n"
    "  --help     show this text\n"
    "  --version  show the program's name and the revision it converts to\n"
    "  PASSWORD   (in any letter case) at revision 1.12 A40: convert the user passwords again\n"
    "Any other argument that starts with \"-\" is refused and changes nothing; any other argument, or none, runs\n"
    "the upgrade.\n"
    "\n"
    "Exit codes:\n"
    "  0  the run went through its steps (a step that fails prints why; a missing data file keeps its step's rule),\n"
    "     the check found nothing that stops a run, the restore or the removal of the undo area is done, or\n"
    "     --help, --version\n"
    "  1  the run could not start or stopped, with one line on stderr saying why (KELVOR.DAT cannot be opened,\n"
    "     prompts.dat is missing, a data file that is there cannot be opened, read or written, the board or another\n"
    "     run of the updater is at work), the check found something that would stop it, or a restore found no\n"
    "     undo area or stopped (run it again: it completes)\n"
    "  2  an option the program does not know: nothing was read or changed\n"
    "\n"
    "The manual: man kelvor-upgrade\n"
    "Report problems to <sysop@kelvor.invalid>.";

constexpr std::string_view kVersionNotice =
    "Copyright (C) 2026 The kelvor-upgrade developers.\n"
    "License MIT: <https://opensource.org/license/mit>.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.";

}  // namespace

bool RunOption(std::string_view argument, std::string_view next, const Ladder& ladder, FileSystem& files,
               Console& console, int& exitCode) {
  if (argument == "--help") {
    console.PrintLine(kUsage);
    exitCode = 0;
  } else if (argument == "--version") {
    console.PrintLine("kelvor-upgrade (Kelvor BBS Data File Updater) v" + std::string(kLatestRevision));
    console.PrintLine(kVersionNotice);
    exitCode = 0;
  } else if (argument == "--check") {
    exitCode = RunCheck(ladder, files, console, next == "--verbose");
  } else if (argument.starts_with("-")) {
    // A misspelt option must not run the upgrade, which cannot be undone.
    std::fflush(stdout);
    std::fputs(("kelvor-upgrade: unknown option '" + std::string(argument) +
                "', nothing was changed. Try 'kelvor-upgrade --help'.\n")
                   .c_str(),
               stderr);
    exitCode = 2;
  } else {
    return false;
  }
  return true;
}

bool AnswersOnStandardOutput(int argc, const char* const* argv) {
  int at = 1;
  if (argc > at && std::string_view(argv[at]) == "--no-undo") ++at;
  if (argc <= at) return false;
  const std::string_view argument = argv[at];
  return argument == "--check" || argument == "--help" || argument == "--version";
}

}  // namespace kelvor
