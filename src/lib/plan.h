// What a step of the ladder will do to the installation, described before it runs: the files it reads, the files
// it writes beside their targets, the second names it gives, the directories it makes, what its commit erases and
// removes, what it skips and where it would fail. Every step describes itself once, beside its code, into a Planner
// (see docs/architecture.md). The description is data (PlanItem); its readers are the free-space test of the run and
// of the check (driver/free_space.h) and the check (driver/check_mode.h). A step's plan only reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/config_header.h"

namespace kelvor {

class FileSystem;

// How the step opens a file it reads. A file opened for reading and writing is opened for reading only on a
// read-only file system (the file layer's rule), so only its reading counts there.
enum class Access : uint8_t { kRead, kReadWrite };

// What follows when a file the step reads is not there (or is no regular file, which the run treats alike), or
// when a failure the plan foresees happens. A file that is there but cannot be opened always stops the run: the
// step never takes it for a missing one.
enum class IfNot : uint8_t {
  kSkipped,  // the step goes on without it
  kFails,    // the step fails (a rung whose steps must each succeed stops there; kelvor.dat keeps its revision)
  kEndsRun,  // the run ends there with exit code 1
};

struct PlanItem {
  enum class Kind : uint8_t {
    kReads,             // path, access, missing, text: what the run prints when it is missing
    kWrites,            // path: the target; staged: the file written beside it; bytes (-1: unknown)
    kLinks,             // path: the target given a second name of `source` (no bytes), renamed over it at the commit
    kMakesDirectory,    // path
    kErases,            // path: a file the commit erases
    kRemovesDirectory,  // path: an emptied directory the commit removes
    kSkips,             // text: what the run prints and goes on (a theme kept, a base skipped)
    kFails,             // path, text, missing: the step fails on it for this reason, known before it runs
    kConfigRecord,      // bytes: the step writes kelvor.dat's configuration record of this size
  };
  Kind kind = Kind::kReads;
  Access access = Access::kRead;
  IfNot missing = IfNot::kSkipped;
  IfNot notRegular = IfNot::kSkipped;  // kReads: what a directory, FIFO or device at the name does
  std::string path;
  std::string staged;  // kWrites
  std::string source;  // kLinks, and a kWrites that copies a file
  int64_t bytes = -1;
  int64_t before = -1;   // kWrites, kLinks: the target's size before the rung (-1: no file there)
  int64_t records = -1;  // kWrites of a record file: the whole records it holds (-1: no record file)
  std::string text;
};

// A rung's items, in the order the steps gave them. A deque grows by blocks: a theme rung gives an item per theme
// file linked and erased, and a vector doubling its buffer would hold the old and the new one at once.
using PlanItems = std::deque<PlanItem>;

// What a step's plan worked out for its conversion (the theme moves), handed to the conversion when the plan is the
// run's own: made over the installation as the conversion finds it, right before the rung, by the same process. The
// conversion then carries it out instead of working it out again. Each step defines its own.
struct WorkedOut {
  virtual ~WorkedOut() = default;
};

// Collects the plan of a rung, step after step, over a projection of the installation: a file an earlier rung
// wrote has the size it was written with when a later rung's plan asks, and one it erased is gone.
class Planner {
 public:
  // `header`: the installation as the plans start, at the revision the first rung starts from.
  Planner(FileSystem& files, const ConfigHeader& header);

  FileSystem& Files() const { return files_; }
  // The installation at the revision the current rung starts from.
  const ConfigHeader& Header() const { return header_; }
  std::string SystemPath() const { return header_.SystemPath(); }
  std::string DataPath() const { return header_.DataPath(); }
  // The revision the plans started from: the layout the installation's files have now.
  const std::string& StartRevision() const { return startRevision_; }

  // The plan is the run's, made right before its rung runs (not the check's, nor an estimate of later rungs): the
  // step may probe as its conversion does, and hand over what it worked out. It holds no kReads items: only the
  // check tests them.
  void ForTheRun() { forTheRun_ = true; }
  bool IsTheRuns() const { return forTheRun_; }
  // What the current step hands to its conversion (kept only in the run's plan); taken once the step's plan ends.
  void HandOver(std::unique_ptr<WorkedOut> worked) {
    if (forTheRun_) handOver_ = std::move(worked);
  }
  std::unique_ptr<WorkedOut> TakeHandOver() { return std::move(handOver_); }

  // The size `path` has when the step runs (what an earlier rung wrote for it, else its size now); -1 when no
  // regular file is there.
  int64_t SizeOf(const std::string& path);

  // The step found `path` as it stands before the rung (`size`; -1: no regular file there) and tells the plan, which
  // then need not look it up. Nothing changes what an earlier rung wrote or erased, nor what was looked up already.
  void Knows(const std::string& path, int64_t size);

  // The step opens `path`. True when a regular file is there (the plan then goes on as the step does); false when
  // it is missing (the step does what `missing` says, and with a directory, FIFO or device there what `notRegular`
  // says, by default the same) or cannot be looked at. One that is there but cannot be opened stops the run: the
  // check finds it.
  bool Reads(const std::string& path, Access access, IfNot missing = IfNot::kSkipped, std::string_view text = {},
             std::optional<IfNot> notRegular = std::nullopt);
  // The step writes about `bytes` beside `target` (under `staged`, else StagedNameFor(target)), which the commit
  // renames over the target. `source`: the file it copies, when it is a copy.
  void Writes(const std::string& target, int64_t bytes, const std::string& staged = {}, const std::string& source = {});
  // The same for a record file of `records` whole records (`bytes` with a piece shorter than a record it keeps).
  void WritesRecords(const std::string& target, int64_t records, int64_t bytes, const std::string& staged = {});
  // The step gives `source` a second name that the commit renames over `target` (no bytes are written).
  void Links(const std::string& source, const std::string& target);
  void MakesDirectory(const std::string& path);
  void Erases(const std::string& path);
  void RemovesDirectory(const std::string& path);
  void Skips(std::string text);
  void Fails(const std::string& path, std::string why, IfNot then = IfNot::kFails);
  void ConfigRecord(size_t bytes);

  // The items given so far in this rung, taken out of it (the precondition's, tested before the rest).
  PlanItems Take();
  // Ends the rung: its items, in the order the steps gave them, and last the stamp of kelvor.dat; the projection then
  // holds the files as the rung leaves them, at `stamp`.
  PlanItems EndRung(std::string_view stamp);

 private:
  void Add(PlanItem item) { items_.push_back(std::move(item)); }

  FileSystem& files_;
  ConfigHeader header_;
  std::string startRevision_;
  std::unordered_map<std::string, int64_t> projected_;  // sizes the rungs so far wrote (-1: erased)
  std::unordered_map<std::string, int64_t> sizes_;      // files looked up so far (-1: no regular file)
  PlanItems items_;
  bool forTheRun_ = false;
  std::unique_ptr<WorkedOut> handOver_;
};

}  // namespace kelvor
