#include "driver/options.h"

#include <cstdio>
#include <string>

#include "driver/check_mode.h"
#include "lib/console.h"

namespace kelvor {
namespace {

constexpr std::string_view kUsage =
    "Usage: kelvor-upgrade [--no-undo] [PASSWORD]\n"
    "       kelvor-upgrade --check [--verbose] | --restore [--force]\n"
    "       kelvor-upgrade --discard-undo | --help | --version\n"
    "\n"
    "Kelvor BBS Data File Updater v1.12 A47: brings the data files of a Kelvor BBS\n"
    "installation from the revision stamped in KELVOR.DAT up to 1.12 A47, step by\n"
    "step. Run it from the root directory of the installation (where KELVOR.DAT is),\n"
    "with the board stopped.\n"
    "\n"
    "Unless told not to, the run keeps every file it replaces or erases in an undo\n"
    "area (kelvor.undo beside KELVOR.DAT, second names of the old files: almost no\n"
    "space, no copies), so that --restore can put the installation back as it was\n"
    "before the first run: names, bytes, owners, modes and times. What the board\n"
    "writes after the upgrade is lost by a restore, and the undo is no backup: it\n"
    "lives on the same disk.\n"
    "\n"
    "Only the first argument is looked at (after --no-undo, the one after it), and\n"
    "--verbose after --check, --force after --restore:\n"
    "  --check         list everything that would stop or spoil a run, one line\n"
    "                  each, and what each step would rewrite, create and erase,\n"
    "                  with sizes, then a summary; changes nothing\n"
    "  --check --verbose  the same, with every file on a line of its own\n"
    "  --restore       put the installation back as it was before the upgrade, from\n"
    "                  the undo area, then remove the undo area; it refuses when it\n"
    "                  cannot give everything back exactly, or when the board\n"
    "                  changed files since the upgrade\n"
    "  --restore --force  the same, and the files the board changed since the\n"
    "                  upgrade are put back as they were: those changes are lost\n"
    "  --discard-undo  remove the undo area once the upgraded board is good, and\n"
    "                  free its space\n"
    "  --no-undo       run the upgrade without an undo area (and remove one that\n"
    "                  earlier runs left)\n"
    "  --help          show this text\n"
    "  --version       show the program's name and the revision it converts to\n"
    "  PASSWORD        (in any letter case) at revision 1.12 A40: convert the user\n"
    "                  passwords again\n"
    "Any other argument that starts with \"-\" is refused and changes nothing, and so\n"
    "are --restore, --discard-undo and --no-undo after --no-undo; any other\n"
    "argument, or none, runs the upgrade.\n"
    "\n"
    "Exit codes:\n"
    "  0  the run went through its steps (a step that fails prints why; a missing\n"
    "     data file keeps its step's rule), the check found nothing that stops a\n"
    "     run, the restore is done, the undo area is removed or there was none, or\n"
    "     --help, --version\n"
    "  1  the run could not start or stopped, with one line on stderr saying why\n"
    "     (KELVOR.DAT cannot be opened, prompts.dat is missing, a data file that is\n"
    "     there cannot be opened, read or written, the board or another run of the\n"
    "     updater is at work), the check found something that would stop it, a\n"
    "     restore found no undo area or stopped (run it again: it completes), or\n"
    "     --help, --version or --check could not write to standard output\n"
    "  2  an option the program does not know, or options that do not go together:\n"
    "     nothing was read or changed\n"
    "A run whose output cannot be written goes on and says so on stderr at its end.\n"
    "\n"
    "The manual: man kelvor-upgrade\n"
    "Report problems to <sysop@kelvor.invalid>.";

// Printed after the version line by a separate call, which leaves the name and revision alone on
// the first line.
constexpr std::string_view kVersionNotice =
    "Copyright (C) 2026 The kelvor-upgrade developers.\n"
    "License MIT: <https://opensource.org/license/mit>.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.";

// Refuses the command line: one line on stderr says what is wrong; nothing is read or changed. Exit code 2.
int Refuse(const std::string& what) {
  std::fflush(stdout);
  PrintErrorLine("kelvor-upgrade: " + what + ", nothing was changed. Try 'kelvor-upgrade --help'.\n");
  return 2;
}

}  // namespace

bool RunOption(std::string_view argument, std::string_view next, bool afterNoUndo, const Ladder& ladder,
               FileSystem& files, Console& console, int& exitCode) {
  if (afterNoUndo && argument == "--no-undo") {
    exitCode = Refuse("--no-undo is given twice");
  } else if (afterNoUndo && (argument == "--restore" || argument == "--discard-undo")) {
    exitCode = Refuse(std::string(argument) + " takes no other option");
  } else if (argument == "--help") {
    console.PrintLine(kUsage);
    exitCode = 0;
  } else if (argument == "--version") {
    console.PrintLine("kelvor-upgrade (Kelvor BBS Data File Updater) v" + std::string(kLatestRevision));
    console.PrintLine(kVersionNotice);
    exitCode = 0;
  } else if (argument == "--check") {
    exitCode = RunCheck(ladder, files, console, next == "--verbose");
  } else if (argument.starts_with("-")) {
    // A misspelt option must not run an upgrade the sysop did not ask for.
    exitCode = Refuse("unknown option '" + std::string(argument) + "'");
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
