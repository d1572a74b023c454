// The record of a run that the sysop can read when the session that started it is gone: one syslog message per
// event (ident "kelvor-upgrade" with the process id, facility user), and on a terminal the line that a step is being
// written to disk, so that a long commit is not taken for a hang. Nothing is written into the installation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/config_header.h"

namespace kelvor {

// What a run does, as its start names it (--check, --help and --version keep no record).
enum class RunMode : uint8_t { kUpgrade, kPassword, kRestore, kDiscardUndo };

class RunRecord {
 public:
  // The record of this process's runs.
  static RunRecord& Process();
  // The program keeps the record (main, before its run): syslog is opened. Until then nothing is sent and no terminal
  // line is printed, as in the tests' own processes that run the updater in-process.
  static void Keep();

  // The run in `directory` (absolute) on the installation whose kelvor.dat header is `header` starts: "started the
  // upgrade in DIR at vREV". The header is read again at the end, for the revision reached: it must live until then.
  void Started(const std::string& directory, const ConfigHeader& header, RunMode mode);
  // The commit of the step from `from` to `stamp` (the password conversion when `stamp` is empty) starts writing:
  // one line on stderr when it is a terminal.
  void Writing(const std::string& from, std::string_view stamp) const;
  // That commit is applied: "committed the step vA -> vB".
  void Committed(const std::string& from, std::string_view stamp) const;
  // The run stops: `stderrLine` is the one line the run puts on stderr ("kelvor-upgrade: cannot ...\n").
  void Stopped(std::string_view stderrLine) const;
  // The run ends with `exitCode`: "ended with exit code N at vREV". Returns exitCode.
  int Ended(int exitCode);

 private:
  void Send(int priority, const std::string& message) const;

  bool kept_ = false;
  const ConfigHeader* header_ = nullptr;  // from the start to the end of a run
};

// `text` as one line of plain bytes: control bytes and the backslash are written as \xHH.
std::string OneLogLine(std::string_view text);

}  // namespace kelvor
