// The check's reading of a rung's plan (lib/plan.h): every item the rung's steps describe is tested as the run will
// meet it, and what would stop or spoil the run becomes a finding. The access tests of the check live here, once.
// Only reads.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "driver/check_mode.h"
#include "driver/ladder.h"
#include "lib/file_system.h"
#include "lib/plan.h"
#include "lib/transaction.h"

namespace kelvor {

// Why a commit could not apply an operation (ApplyTest), as a finding says it.
std::string RefusalText(const ApplyRefusal& refusal);

// "v1.12 A19 -> v1.12 A37": the step from `from` to `stamp`, as the check names it.
inline std::string StepName(const std::string& from, std::string_view stamp) {
  return "v" + from + " -> v" + std::string(stamp);
}

// Where a run would stop: at a step (on a file, when one is named), or before it for want of room.
struct PlannedStop {
  std::string step;  // "v1.12 A19 -> v1.12 A37"
  std::string file;  // the file the run names, or empty
  bool noRoom = false;
  std::string fileSystem;  // noRoom: where
};

class PlanCheck {
 public:
  PlanCheck(FileSystem& files, std::vector<Finding>& findings) : files_(files), findings_(findings) {}

  // Tests the items of the rung from `from` (the revision it starts from) and adds the findings. The first problem
  // that would stop the run at this rung, if any.
  std::optional<PlannedStop> Rung(const Rung& rung, const std::string& from, const PlanItems& items);
  // A run that keeps an undo makes kelvor.undo before the first step of the rung from `from`: the problem that would
  // stop it there, if any.
  std::optional<PlannedStop> UndoArea(const kelvor::Rung& rung, const std::string& from);

 private:
  void Item(const PlanItem& item);
  void Reads(const PlanItem& item);
  void Replaced(const std::string& target, const std::string& staged, const char* how);
  void Operation(const StagedOp& op, const std::string& acted, const char* verb);
  void MakesDirectory(const std::string& path);
  bool DirectoryCreatable(const std::string& path);
  bool InMadeDirectory(const std::string& path) const;
  // A problem that stops the run (the first names the stop), or a warning where the rung goes on.
  void Stops(const std::string& file, std::string text);
  void Spoils(std::string text);
  void Add(Finding::Severity severity, std::string text);
  bool FirstTime(const std::string& path, const char* problem) {
    return reported_.insert(path + '\n' + problem).second;
  }
  std::string Step(std::string text) const;

  FileSystem& files_;
  std::vector<Finding>& findings_;
  ApplyTest applyTest_{files_};
  const kelvor::Rung* rung_ = nullptr;
  std::string from_, step_;
  std::optional<PlannedStop> stop_;
  std::set<std::string> made_;    // directories the rung makes
  std::set<std::string> unmade_;  // of them, those that cannot be made
  std::set<std::string> said_, reported_;
};

}  // namespace kelvor
