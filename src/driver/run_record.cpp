#include "driver/run_record.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>

#include "driver/plan_check.h"
#include "lib/console.h"
#include "lib/text.h"

namespace kelvor {
namespace {

constexpr std::string_view kProgram = "kelvor-upgrade: ";

std::string_view ModeName(RunMode mode) {
  switch (mode) {
    case RunMode::kUpgrade:
      return "the upgrade";
    case RunMode::kPassword:
      return "the password conversion";
    case RunMode::kRestore:
      return "the restore";
    case RunMode::kDiscardUndo:
      return "the discard of the undo data";
  }
  return "a run";
}

// "the step v1.12 A40 -> v1.12 A44", or the password conversion (no stamp).
std::string WhatIsCommitted(const std::string& from, std::string_view stamp) {
  return stamp.empty() ? std::string("the password conversion") : "the step " + StepName(from, stamp);
}

}  // namespace

RunRecord& RunRecord::Process() {
  static RunRecord record;
  return record;
}

void RunRecord::Keep() {
  // The ident must outlive every message: a literal.
  ::openlog("kelvor-upgrade", LOG_PID, LOG_USER);
  Process().kept_ = true;
}

void RunRecord::Send(int priority, const std::string& message) const {
  if (kept_) ::syslog(priority, "%s", OneLogLine(message).c_str());
}

void RunRecord::Started(const std::string& directory, const ConfigHeader& header, RunMode mode) {
  header_ = &header;
  Send(LOG_NOTICE, "started " + std::string(ModeName(mode)) + " in " + directory + " at v" + header.DataVersion());
}

void RunRecord::Writing(const std::string& from, std::string_view stamp) const {
  if (!kept_ || ::isatty(2) != 1) return;
  std::fflush(stdout);
  PrintErrorLine(std::string(kProgram) + "writing " + WhatIsCommitted(from, stamp) + " to disk...\n");
}

void RunRecord::Committed(const std::string& from, std::string_view stamp) const {
  Send(LOG_NOTICE, "committed " + WhatIsCommitted(from, stamp));
}

void RunRecord::Stopped(std::string_view stderrLine) const {
  std::string_view reason = stderrLine;
  if (reason.starts_with(kProgram)) reason.remove_prefix(kProgram.size());
  while (!reason.empty() && reason.back() == '\n') reason.remove_suffix(1);
  // The line may already say so ("stopped: the line above names the file; ...").
  Send(LOG_ERR, (reason.starts_with("stopped:") ? "" : "stopped: ") + std::string(reason));
}

int RunRecord::Ended(int exitCode) {
  // Without a start (a stop before the header was read and its directory tested) there is no revision to name.
  Send(LOG_NOTICE,
       "ended with exit code " + std::to_string(exitCode) + (header_ ? " at v" + header_->DataVersion() : ""));
  header_ = nullptr;
  return exitCode;
}

std::string OneLogLine(std::string_view text) { return EscapeControlBytes(text); }

}  // namespace kelvor
