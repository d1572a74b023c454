// Rung 1.12 A40/A43: every theme of theme.dat becomes a directory of its own under the installation's themes
// directory (text, menus, scripts, prompts.txt with its backup, theme.ini); the old directories, prompt text files
// and theme.dat are removed.
//
// Everything goes through the rung's transaction: copies and written files are staged beside their targets, the
// removals are recorded and run only when the rung commits, so an interrupted run leaves the old theme data as it
// was and the next run builds the same tree again. Only the new directories are created at once.
#pragma once

#include <string>
#include <vector>

#include "lib/outcome.h"
#include "lib/plan.h"
#include "lib/run.h"

namespace kelvor {

// The whole conversion, with its progress lines; its last step is the 1.12 A44 configuration update. A missing
// theme.dat converts nothing. A theme whose copy failed keeps all its old files, a theme whose FileName is no
// usable directory name (".", "..", a "/" or a zero byte in it) is skipped whole, and theme.dat is kept while it
// holds such a theme. A failure when a file could not be read or written (the rung's transaction is then marked
// failed). A theme record that cannot be read, or a theme directory that cannot be created, is fatal: the run ends
// with exit code 1.
Outcome ConvertThemeData(Run& run);
void PlanThemeData(Planner& planner);

// What ConvertThemeData does, theme by theme from the same moves (theme_move.h): the directories it makes, the
// second names and copies of the theme files, the prompt files and theme.ini it writes, the themes it skips or keeps,
// what its commit erases and removes, and the configuration record of 1.12 A44.
void PlanThemeData(Planner& planner);

// A theme's FileName that can name its directory and prompt file: not ".", "..", and without "/" or a zero byte
// (such a name would put them outside the themes and data directories).
bool UsableThemeName(const std::string& name);

// The tool files a theme brings, which go to the installation root: DRIX, TARQ and DRIX.INI in any letter case.
bool IsToolFile(const std::string& name);

// A theme file staged as a second name of its old file (no bytes copied; see LinkFileAsCopy).
struct LinkedCopy {
  std::string source, staged, target;
};

}  // namespace kelvor
