#include "driver/plan_report.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "lib/paths.h"

namespace kelvor {
namespace {

// What a line says the step does to its file or directory.
enum class Verb : uint8_t { kRewrites, kCreates, kCopies, kGives, kMakes, kErases, kRemoves };

// One file or directory of the plan, as it is shown.
struct Entry {
  Verb verb = Verb::kRewrites;
  std::string path, source;  // as shown; source: the file copied, or given the second name
  std::string kind;          // what a line summing such files calls them; empty: always a line of its own
  std::string dir;           // where such files are summed: the directory, as shown, ending in "/"
  int64_t before = -1, bytes = -1, records = -1;
  std::string note;  // what follows the sizes
};

// The files of one directory that are summed: one step has many of them.
const char* KindByName(const std::string& path) {
  for (const auto& [extension, kind] :
       {std::pair{".jlr", "lastread files"}, {".scn", "scan files"}, {".dfx", "list index files"}})
    if (path.size() > std::string_view(extension).size() && path.ends_with(extension)) return kind;
  return nullptr;
}

std::string Count(int64_t n) { return n < 0 ? std::string("?") : std::to_string(n); }

std::string Records(int64_t records) {
  return records < 0 ? std::string() : ", " + std::to_string(records) + (records == 1 ? " record" : " records");
}

// "120 -> 240 bytes", "240 bytes"; a size the plan does not know is "?".
std::string Sizes(const Entry& e) {
  const std::string after = Count(e.bytes) + (e.bytes == 1 ? " byte" : " bytes");
  return e.verb == Verb::kRewrites ? Count(e.before) + " -> " + after : after;
}

std::string Alone(const Entry& e) {
  switch (e.verb) {
    case Verb::kRewrites:
      return "rewrites " + e.path + ": " + Sizes(e) + Records(e.records) +
             (e.source.empty() ? "" : ", a copy of " + e.source) + e.note;
    case Verb::kCreates:
      return "creates " + e.path + ": " + Sizes(e) + Records(e.records) + e.note;
    case Verb::kCopies:
      return "copies " + e.source + " to " + e.path + ": " + Sizes(e);
    case Verb::kGives:
      return "gives " + e.source + " the second name " + e.path +
             (e.before >= 0 ? " (replacing " + std::to_string(e.before) + " bytes)" : "");
    case Verb::kMakes:
      return "makes the directory " + e.path;
    case Verb::kErases:
      return "erases " + e.path;
    case Verb::kRemoves:
      return "removes the directory " + e.path;
  }
  return {};
}

// The files of one kind, verb and directory, summed.
struct Sum {
  Entry first;
  int64_t count = 0, before = 0, bytes = 0, records = 0;
  bool bytesKnown = true, recordsKnown = true;

  void Add(const Entry& e) {
    if (count++ == 0) first = e;
    before += std::max<int64_t>(e.before, 0);
    bytesKnown = bytesKnown && e.bytes >= 0;
    bytes += std::max<int64_t>(e.bytes, 0);
    recordsKnown = recordsKnown && e.records >= 0;
    records += std::max<int64_t>(e.records, 0);
  }

  std::string Line() const {
    if (count == 1) return Alone(first);
    Entry total = first;
    total.before = before;
    total.bytes = bytesKnown ? bytes : -1;
    const std::string what = std::to_string(count) + " " + first.kind;
    const std::string sizes = ": " + Sizes(total) + (recordsKnown ? Records(records) : std::string());
    switch (first.verb) {
      case Verb::kRewrites:
        return "rewrites " + what + " in " + first.dir + sizes;
      case Verb::kCreates:
        return "creates " + what + " in " + first.dir + sizes;
      case Verb::kCopies:
        return "copies " + what + " to " + first.dir + sizes;
      case Verb::kGives:
        return "gives " + what + " second names in " + first.dir;
      case Verb::kMakes:
        return "makes " + what + " in " + first.dir;
      case Verb::kErases:
        return "erases " + what + " in " + first.dir;
      case Verb::kRemoves:
        return "removes " + what + " in " + first.dir;
    }
    return {};
  }
};

}  // namespace

std::string PlanReport::Shown(const std::string& path) const {
  if (!root_.empty() && path.size() > root_.size() && path.compare(0, root_.size(), root_) == 0)
    return path.substr(root_.size());
  return path;
}

std::vector<std::string> PlanReport::Items(const PlanItems& items, std::string_view stamp) const {
  using Kind = PlanItem::Kind;
  // Where each target is written last, and the files the rung copies or gives second names: theme files.
  std::unordered_map<std::string, size_t> lastWrite;
  std::unordered_set<std::string> sources;
  for (size_t i = 0; i < items.size(); ++i) {
    const PlanItem& item = items[i];
    if (item.kind == Kind::kWrites) lastWrite[item.path] = i;
    if ((item.kind == Kind::kWrites || item.kind == Kind::kLinks) && !item.source.empty()) sources.insert(item.source);
  }
  const std::string themes = root_ + "themes/";
  std::vector<Entry> entries;
  for (size_t i = 0; i < items.size(); ++i) {
    const PlanItem& item = items[i];
    Entry e;
    std::string path = item.path;
    bool themeFile = path.rfind(themes, 0) == 0;
    switch (item.kind) {
      case Kind::kWrites:
        if (lastWrite[item.path] != i) continue;
        e.verb = item.before >= 0 ? Verb::kRewrites : item.source.empty() ? Verb::kCreates : Verb::kCopies;
        e.source = item.source.empty() ? std::string() : Shown(item.source);
        e.before = item.before;
        e.bytes = item.bytes;
        e.records = item.records;
        if (item.path == kConfigFileName && !stamp.empty()) e.note = ", stamped v" + std::string(stamp);
        themeFile = themeFile || !item.source.empty();
        break;
      case Kind::kLinks:
        e.verb = Verb::kGives;
        e.source = Shown(item.source);
        e.before = item.before;
        themeFile = true;
        break;
      case Kind::kErases:
        e.verb = Verb::kErases;
        themeFile = themeFile || sources.count(item.path) > 0;
        break;
      case Kind::kMakesDirectory:
      case Kind::kRemovesDirectory:
        e.verb = item.kind == Kind::kMakesDirectory ? Verb::kMakes : Verb::kRemoves;
        path = AddTrailingSlash(WithoutTrailingSlashes(path));
        e.kind = "directories";
        break;
      default:
        continue;  // what the step reads, skips and fails on: the findings say what matters of it
    }
    e.path = Shown(path);
    if (e.kind.empty()) {
      const char* kind = KindByName(path);
      e.kind = kind ? kind : themeFile ? "theme files" : "";
    }
    if (!e.kind.empty()) e.dir = Shown(AddTrailingSlash(DirectoryOf(WithoutTrailingSlashes(path))));
    entries.push_back(std::move(e));
  }

  // Summed by kind, verb and directory, each sum where its first file stands.
  std::vector<Sum> sums;
  std::map<std::tuple<std::string, Verb, std::string>, size_t> sumOf;
  for (const Entry& e : entries) {
    size_t at = sums.size();
    if (!verbose_ && !e.kind.empty()) at = sumOf.try_emplace({e.kind, e.verb, e.dir}, sums.size()).first->second;
    if (at == sums.size()) sums.emplace_back();
    sums[at].Add(e);
  }
  std::vector<std::string> lines;
  for (const Sum& sum : sums) lines.push_back("  " + sum.Line());
  return lines;
}

std::string PlanReport::Room(const FileSystemRoom& need) {
  std::string line = "  free space on " + need.name + ": the step needs " + HumanBytes(need.bytes, Rounding::kUp) +
                     " (" + std::to_string(need.bytes) + " bytes) and " + FilesText(need.files);
  if (!need.spaceKnown) return line + "; the free space there cannot be told";
  line += ", " + HumanBytes(need.bytesFree, Rounding::kDown) + " and " + FilesText(need.filesFree) + " are free";
  if (!need.Fits()) line += ": a run would stop before this step";
  return line;
}

UndoSize UndoAccount::Total() const {
  UndoSize total = already;
  total.files += moved;
  for (const UndoPlace& place : places) {
    total.files += place.files;
    total.bytes += place.bytes;
  }
  return total;
}

UndoAccount AccountForUndo(FileSystem& files, const UndoSize& already, const std::vector<StagedSpace::KeptFile>& kept,
                           size_t count) {
  UndoAccount account;
  account.already = already;
  FileStatus own;
  const bool ownKnown = files.StatusOf(".", true, own) == 0;
  for (size_t i = 0; i < count && i < kept.size(); ++i) {
    const StagedSpace::KeptFile& file = kept[i];
    if (file.moved) {
      account.moved += 1;
      continue;
    }
    auto place = std::find_if(account.places.begin(), account.places.end(),
                              [&file](const UndoPlace& p) { return p.device == file.device; });
    if (place == account.places.end()) {
      // As the undo places second names: in kelvor.undo on its own file system, else in a directory of the run's
      // beside the first file it keeps on another.
      const bool ownPlace = !ownKnown || file.device == own.device;
      const std::string dir = DirectoryOf(file.path);
      account.places.push_back(
          {ownPlace ? std::string(kUndoDirectory) : (dir == "." ? std::string() : dir + "/") + kUndoPlaceName,
           file.fileSystem, file.device});
      place = account.places.end() - 1;
    }
    place->files += 1;
    // Only the undo holds the old bytes of a file no other name shares (as the run's closing line counts them).
    FileStatus st;
    if (files.StatusOf(file.path, false, st) != 0) continue;
    if (file.copied || st.links == 1)
      place->bytes += static_cast<uint64_t>(file.before >= 0 ? file.before : std::max<int64_t>(st.size, 0));
  }
  return account;
}

std::vector<std::string> UndoLines(const UndoAccount& account, const PlanReport& report, const std::string& revision,
                                   const std::string& stopsAt) {
  const UndoSize total = account.Total();
  const std::string after =
      std::string("After a run") + (stopsAt.empty() ? "" : " that stops at the step " + stopsAt) + ", ";
  // A run that commits no step, and finds no undo area, leaves none.
  if (total.files == 0) return {after + "there is no undo area " + kUndoDirectory + ": nothing is kept"};
  std::vector<std::string> lines;
  lines.push_back(after + "the undo area " + kUndoDirectory + " holds " + HumanBytes(total.bytes) + " in " +
                  FilesText(total.files) + " (" + std::to_string(total.bytes) +
                  " bytes) to put the installation back at v" + revision + "; kelvor-upgrade --no-undo keeps none:");
  if (account.already.files > 0)
    lines.push_back("  kept by earlier runs: " + FilesText(account.already.files) + ", " +
                    std::to_string(account.already.bytes) + " bytes");
  for (const UndoPlace& place : account.places)
    lines.push_back("  " + report.Shown(place.place) + " on " + place.fileSystem + ": " + FilesText(place.files) +
                    ", " + std::to_string(place.bytes) + " bytes");
  if (account.moved > 0)
    lines.push_back("  moved theme files, held by their new names: " + FilesText(account.moved) + ", no bytes");
  return lines;
}

}  // namespace kelvor
