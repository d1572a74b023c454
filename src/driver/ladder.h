// The version ladder as data: each rung names the revisions it accepts, its conversions in order, how their
// outcomes combine, and the revision it stamps. The driver's walk over it is one short loop.
#pragma once

#include <string_view>
#include <vector>

namespace kelvor {

inline constexpr std::string_view kLatestRevision = "1.12 A47";

// A conversion: prints its own line, returns true on success.
using Conversion = bool (*)();

enum class Outcomes {
  kIgnored,          // all conversions run; their results do not matter
  kEachMustSucceed,  // the first failure stops the rung: no later conversion, no swap, no stamp
};

struct Rung {
  std::vector<std::string_view> accepts;
  std::vector<Conversion> conversions;
  Outcomes outcomes = Outcomes::kIgnored;
  // Lines the driver prints when the rung fails (rung 1.12 A19).
  std::vector<std::string_view> failureLines;
  // Run before the conversions; false ends the process with exit code 1 (the prompts.dat check). May be null.
  bool (*precondition)() = nullptr;
  // Run after the conversions succeeded, before the commit (the erase of default.bak). May be null.
  void (*afterSuccess)() = nullptr;
  std::string_view stamp;
};

struct Ladder {
  std::vector<Rung> rungs;
  // The user password conversion re-run by the PASSWORD mode at revision 1.12 A40. May be null.
  Conversion passwordConversion = nullptr;
};

// The program's own ladder.
const Ladder& StandardLadder();

// Runs the whole program against kelvor.dat in the current directory; returns the exit code.
int RunUpdater(int argc, const char* const* argv, const Ladder& ladder);

// Ends the process from inside a conversion (a fatal case): nothing of the current rung is committed.
[[noreturn]] void EndProcess(int exitCode);

// Test hook: called by EndProcess with the exit code, after the rung's changes were dropped and before the process
// exits. The fuzz target throws from it to carry on with its next input; the program itself sets no hook.
using EndProcessHook = void (*)(int exitCode);
void SetEndProcessHook(EndProcessHook hook);

// The text printed when a rung stops on a file that could not be read or written.
inline constexpr std::string_view kStoppedLine =
    "UPGRADE STOPPED: a data file could not be read or written. The installation is unchanged since the last "
    "completed step; free disk space or fix the error and run the updater again.";

// The journal of a rung being committed, beside kelvor.dat.
inline constexpr const char* kJournalFileName = "kelvor.jnl";

}  // namespace kelvor
