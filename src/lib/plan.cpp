#include "lib/plan.h"

#include <algorithm>

#include "lib/file_system.h"
#include "lib/paths.h"

namespace kelvor {
namespace {

PlanItem Item(PlanItem::Kind kind, std::string path, int64_t bytes = -1) {
  PlanItem item;
  item.kind = kind;
  item.path = std::move(path);
  item.bytes = bytes;
  return item;
}

}  // namespace

Planner::Planner(FileSystem& files, const ConfigHeader& header)
    : files_(files), header_(header), startRevision_(header.DataVersion()) {}

int64_t Planner::SizeOf(const std::string& given) {
  const std::string path = CutFileName(given);
  if (const auto at = projected_.find(path); at != projected_.end()) return at->second;
  const auto [at, added] = sizes_.try_emplace(path, -1);
  FileStatus st;
  if (added && !HasZeroByte(path) && files_.StatusOf(path, true, st) == 0 && st.kind == FileStatus::Kind::kRegular)
    at->second = st.size;
  return at->second;
}

void Planner::Knows(const std::string& given, int64_t size) {
  const std::string path = CutFileName(given);
  if (projected_.count(path) == 0) sizes_.try_emplace(path, size);
}

bool Planner::Reads(const std::string& given, Access access, IfNot missing, std::string_view text,
                    std::optional<IfNot> notRegular) {
  const std::string path = CutFileName(given);
  PlanItem item = Item(PlanItem::Kind::kReads, path);
  item.access = access;
  item.missing = missing;
  item.notRegular = notRegular.value_or(missing);
  item.text = std::string(text);
  // Only the check tests the files a step reads: the run's plan, which holds the rung's items while the rung runs,
  // keeps none of them (a theme rung reads every theme file).
  if (!forTheRun_) Add(std::move(item));
  // One look-up, shared with SizeOf: whether the file opens is the check's question (driver/plan_check.h); a file
  // that does not open stops the run there, whatever the plan goes on to say.
  return SizeOf(path) >= 0;
}

void Planner::Writes(const std::string& target, int64_t bytes, const std::string& staged, const std::string& source) {
  PlanItem item = Item(PlanItem::Kind::kWrites, CutFileName(target), bytes);
  item.staged = staged;
  item.source = source;
  item.before = SizeOf(target);
  Add(std::move(item));
}

void Planner::WritesRecords(const std::string& target, int64_t records, int64_t bytes, const std::string& staged) {
  Writes(target, bytes, staged);
  items_.back().records = records;
}

void Planner::Links(const std::string& source, const std::string& target) {
  PlanItem item = Item(PlanItem::Kind::kLinks, CutFileName(target), 0);
  item.source = source;
  item.before = SizeOf(target);
  Add(std::move(item));
}

void Planner::MakesDirectory(const std::string& path) { Add(Item(PlanItem::Kind::kMakesDirectory, path)); }

void Planner::Erases(const std::string& path) { Add(Item(PlanItem::Kind::kErases, CutFileName(path))); }

void Planner::RemovesDirectory(const std::string& path) { Add(Item(PlanItem::Kind::kRemovesDirectory, path)); }

void Planner::Skips(std::string text) {
  PlanItem item = Item(PlanItem::Kind::kSkips, {});
  item.text = std::move(text);
  Add(std::move(item));
}

void Planner::Fails(const std::string& path, std::string why, IfNot then) {
  PlanItem item = Item(PlanItem::Kind::kFails, path);
  item.missing = then;
  item.text = std::move(why);
  Add(std::move(item));
}

void Planner::ConfigRecord(size_t bytes) {
  Add(Item(PlanItem::Kind::kConfigRecord, kConfigFileName, static_cast<int64_t>(bytes)));
}

PlanItems Planner::Take() {
  PlanItems items = std::move(items_);
  items_.clear();
  return items;
}

PlanItems Planner::EndRung(std::string_view stamp) {
  // Every commit stamps kelvor.dat: the record the rung wrote, else the file as it is, staged beside it.
  int64_t config = SizeOf(kConfigFileName);
  for (const PlanItem& item : items_)
    if (item.kind == PlanItem::Kind::kConfigRecord) config = std::max(config, item.bytes);
  Writes(kConfigFileName, config);
  PlanItems items = Take();
  if (!stamp.empty()) header_.SetDataVersion(stamp);
  // The run plans each rung right before it runs it, with a planner of its own: no later rung asks this one's
  // projection, which would hold a path for every file the rung writes, links or erases.
  if (forTheRun_) return items;
  for (const PlanItem& item : items) {
    switch (item.kind) {
      case PlanItem::Kind::kWrites:
        if (item.bytes >= 0) projected_[item.path] = item.bytes;
        break;
      case PlanItem::Kind::kLinks:
        projected_[item.path] = SizeOf(item.source);
        break;
      default:
        break;
    }
  }
  // The stamp is written over the configuration record the rung wrote: the record is the whole file.
  for (const PlanItem& item : items)
    if (item.kind == PlanItem::Kind::kConfigRecord) projected_[kConfigFileName] = item.bytes;
  // Erases after the writes: a file written and erased by one rung (a staged file superseded) is gone.
  for (const PlanItem& item : items)
    if (item.kind == PlanItem::Kind::kErases) projected_[item.path] = -1;
  return items;
}

}  // namespace kelvor
