// What --check shows of each step's plan against what the run then does, as processes on generated boards: every
// file the run rewrites, creates, copies, gives a second name or erases is listed with the size the run gives it
// and the records it holds, the summed lines add up to the listing of --check --verbose, and the undo area holds
// what the check said it would, as the run's closing line on stderr says it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "damaged_board.h"

namespace kelvor::test {
namespace {

// One line of a step's block, in either of its forms: a file or directory of its own (count 1, `path`), or the
// files of one kind summed (`count`, `path` their directory).
struct PlanLine {
  std::string verb;  // rewrites, creates, copies, gives, makes, erases, removes, free
  int64_t count = 1;
  std::string path, source;
  int64_t before = 0, after = -1, records = -1;
};

struct StepBlock {
  std::string step;  // "v1.10 A11 -> v1.12 A3"
  bool reached = true;
  std::vector<PlanLine> lines;
  std::string next;  // the first line after the block that is not empty
};

std::optional<PlanLine> ParseLine(const std::string& text) {
  static const std::regex sum(
      R"(  (rewrites|creates|copies) (\d+) .+ (?:in|to) (\S+): (?:(\d+) -> )?(\d+) bytes(?:, (\d+) records)?)");
  static const std::regex sumNoBytes(R"(  (gives|makes|erases|removes) (\d+) .+ in (\S+))");
  static const std::regex rewrites(R"(  rewrites (\S+): (\d+) -> (\d+) bytes?(?:, (\d+) records?)?(?:, .*)?)");
  static const std::regex creates(R"(  creates (\S+): (\d+) bytes?(?:, (\d+) records?)?)");
  static const std::regex copies(R"(  copies (\S+) to (\S+): (\d+) bytes?)");
  static const std::regex gives(R"(  gives (\S+) the second name (\S+))");
  static const std::regex alone(R"(  (?:(erases)|(makes) the directory|(removes) the directory) (\S+))");
  static const std::regex room(R"(  free space on .*)");
  const auto number = [](const std::ssub_match& m) { return m.matched ? std::stoll(m.str()) : -1; };
  std::smatch m;
  PlanLine line;
  if (std::regex_match(text, m, sum)) {
    line = {m[1], number(m[2]), m[3], {}, std::max<int64_t>(number(m[4]), 0), number(m[5]), number(m[6])};
  } else if (std::regex_match(text, m, sumNoBytes)) {
    line = {m[1], number(m[2]), m[3], {}, 0, -1, -1};
  } else if (std::regex_match(text, m, rewrites)) {
    line = {"rewrites", 1, m[1], {}, number(m[2]), number(m[3]), number(m[4])};
  } else if (std::regex_match(text, m, creates)) {
    line = {"creates", 1, m[1], {}, 0, number(m[2]), number(m[3])};
  } else if (std::regex_match(text, m, copies)) {
    line = {"copies", 1, m[2], m[1], 0, number(m[3]), -1};
  } else if (std::regex_match(text, m, gives)) {
    line = {"gives", 1, m[2], m[1], 0, -1, -1};
  } else if (std::regex_match(text, m, alone)) {
    line = {m[1].matched ? "erases" : m[2].matched ? "makes" : "removes", 1, m[4], {}, 0, -1, -1};
  } else if (std::regex_match(text, room)) {
    line.verb = "free";
  } else {
    return std::nullopt;
  }
  return line;
}

// The step blocks of the check's stdout; a line of a block that is none of the forms fails the test.
std::vector<StepBlock> Blocks(const std::string& out) {
  std::vector<StepBlock> blocks;
  bool inBlock = false;
  size_t start = 0;
  for (size_t end; start < out.size(); start = end + 1) {
    end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    if (line.rfind("Step ", 0) == 0) {
      if (!blocks.empty() && blocks.back().next.empty()) blocks.back().next = line;
      StepBlock block;
      const std::string notReached = ": not reached, a run stops before it";
      block.reached = !line.ends_with(notReached);
      block.step = line.substr(5, line.size() - 5 - (block.reached ? 1 : notReached.size()));
      blocks.push_back(block);
      inBlock = true;
    } else if (inBlock && line.rfind("  ", 0) == 0) {
      const std::optional<PlanLine> parsed = ParseLine(line);
      EXPECT_TRUE(parsed) << "a line of the step " << blocks.back().step << " of no known form: \"" << line << "\"";
      if (parsed) blocks.back().lines.push_back(*parsed);
    } else {
      inBlock = false;
      if (!blocks.empty() && blocks.back().next.empty() && !line.empty()) blocks.back().next = line;
    }
  }
  return blocks;
}

// The regular files of the installation and their bytes, the undo area left out.
std::map<std::string, std::string> FilesOf(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& [path, what] : TreeOf(root))
    if (what.rfind("file ", 0) == 0 && path.rfind("kelvor.undo", 0) != 0) files[path] = what.substr(5);
  return files;
}

// The bytes the undo area alone holds: its files of one name, the manifest left out.
uint64_t UndoAloneHolds(const std::string& root) {
  uint64_t bytes = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root + "kelvor.undo", ec)) {
    struct stat st {};
    if (entry.path().filename() != "manifest" && ::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_nlink == 1)
      bytes += static_cast<uint64_t>(st.st_size);
  }
  return bytes;
}

// The records of the tiny board's files (tools/kelvor_sample.py): one per user, base, server, event and group, the
// blank theme record among the themes, the stale lastread record among each base's.
int64_t TinyRecords(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  const std::string ext = fs::path(path).extension().string();
  const std::map<std::string, int64_t> byName = {{"users.dat", 5},    {"mbases.dat", 3},  {"fbases.dat", 2},
                                                 {"theme.dat", 3},    {"servers.dat", 3}, {"event.dat", 2},
                                                 {"groups_g.dat", 3}, {"groups_f.dat", 3}};
  const std::map<std::string, int64_t> byExtension = {{".jlr", 6}, {".dfx", 4}, {".scn", 5}};
  if (const auto at = byName.find(name); at != byName.end()) return at->second;
  if (const auto at = byExtension.find(ext); at != byExtension.end()) return at->second;
  return -1;
}

// The undo figure of the line starting with `head`: "59.3 KiB in 31 files" of "... holds 59.3 KiB in 31 files".
std::string UndoFigure(const std::string& text, const std::string& head) {
  const size_t at = text.find(head);
  std::smatch m;
  const std::string line = at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
  if (!std::regex_search(line, m, std::regex(R"( holds (.+? in \d+ files?))")))
    return "(no figure in \"" + line + "\")";
  return m[1];
}

struct PlanCase {
  const char* name;
  const char* revision;
  std::function<void(Board&)> damage;       // none: a clean board
  const char* stopsAt;                      // the step the check and the run stop at; empty: none
  std::function<void(Board&)> repair = {};  // mends the damage after the run, for a check and run once more
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class CheckShowsThePlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(CheckShowsThePlan, AsTheRunThenWritesIt) {
  const PlanCase& c = GetParam();
  Board b(c.revision);
  ASSERT_TRUE(b.Generated()) << b.GeneratorOutput();
  if (c.damage) c.damage(b);
  const std::map<std::string, std::string> before = FilesOf(b.Root());

  const ProcessResult verbose = RunProcess({KELVOR_UPGRADE_BIN, "--check", "--verbose"}, b.Root(), 60);
  const ProcessResult summed = RunProcess({KELVOR_UPGRADE_BIN, "--check"}, b.Root(), 60);
  ASSERT_EQ(verbose.exitCode, summed.exitCode) << verbose.out;
  const std::vector<StepBlock> steps = Blocks(verbose.out), sums = Blocks(summed.out);
  ASSERT_FALSE(steps.empty()) << verbose.out;
  ASSERT_EQ(steps.size(), sums.size()) << summed.out;

  // What the run's committed steps leave of each file they name, the last one's word counting.
  std::map<std::string, PlanLine> written;
  std::map<std::string, std::string> erased;  // path: the step
  bool committed = true;
  for (size_t i = 0; i < steps.size(); ++i) {
    const StepBlock& step = steps[i];
    // The stop: its plan and right after it the finding; the steps after it are only named.
    if (step.step == c.stopsAt) {
      EXPECT_TRUE(step.reached) << verbose.out;
      EXPECT_EQ(step.next.rfind("ERROR: ", 0), 0u) << "after the step " << step.step << ": " << step.next;
      committed = false;
    } else {
      EXPECT_EQ(step.reached, committed) << step.step << "\n" << verbose.out;
    }
    EXPECT_TRUE(step.reached || step.lines.empty()) << step.step;
    ASSERT_EQ(step.reached, sums[i].reached) << sums[i].step;
    // The summed lines hold the same files and sizes as the listing of every file.
    std::map<std::string, std::vector<int64_t>> listed, added;
    for (const auto& [lines, into] : {std::pair{&step.lines, &listed}, {&sums[i].lines, &added}})
      for (const PlanLine& line : *lines) {
        std::vector<int64_t>& total = (*into)[line.verb];
        total.resize(4);
        total[0] += line.count, total[1] += line.before;
        total[2] += std::max<int64_t>(line.after, 0), total[3] += std::max<int64_t>(line.records, 0);
      }
    EXPECT_EQ(::testing::PrintToString(listed), ::testing::PrintToString(added)) << step.step << "\n" << summed.out;
    if (!committed) continue;
    for (const PlanLine& line : step.lines) {
      EXPECT_EQ(line.count, 1) << "--verbose summed " << line.path;
      if (line.verb == "erases") {
        erased[line.path] = step.step;
        written.erase(line.path);
      } else if (line.verb != "free" && line.verb != "makes" && line.verb != "removes") {
        written[line.path] = line;
        erased.erase(line.path);
      }
    }
  }
  EXPECT_TRUE(std::any_of(sums.front().lines.begin(), sums.front().lines.end(),
                          [](const PlanLine& l) { return l.count > 1; }) ||
              std::string(c.revision) != "A11")
      << "nothing summed in the first step:\n"
      << summed.out;

  const ProcessResult run = RunProcess({KELVOR_UPGRADE_BIN}, b.Root(), 120);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const std::map<std::string, std::string> after = FilesOf(b.Root());

  // Every file the run wrote is listed, with its size; a second name holds the bytes of the file it names.
  for (const auto& [path, bytes] : after) {
    const auto old = before.find(path);
    if (old != before.end() && old->second == bytes) continue;
    const auto shown = written.find(path);
    if (shown == written.end()) {
      ADD_FAILURE() << "the run wrote " << path << ", the check does not list it:\n" << verbose.out;
      continue;
    }
    const PlanLine& line = shown->second;
    if (line.verb == "gives")
      EXPECT_EQ(bytes, before.count(line.source) ? before.at(line.source) : "(none)") << path;
    else
      EXPECT_EQ(line.after, static_cast<int64_t>(bytes.size())) << path;
    EXPECT_EQ(line.records, TinyRecords(path)) << path;
  }
  for (const auto& [path, line] : written)
    EXPECT_TRUE(after.count(path) > 0 && (line.verb == "gives" || line.after == int64_t(after.at(path).size())))
        << "the check lists " << line.verb << " " << path << ", which the run left otherwise";
  // Every file the run erased is listed, and nothing listed is left.
  for (const auto& [path, bytes] : before)
    EXPECT_TRUE(after.count(path) > 0 || erased.count(path) > 0) << "the run erased " << path << ", unlisted";
  for (const auto& [path, step] : erased) EXPECT_EQ(after.count(path), 0u) << path << " erased at " << step;

  // The undo: the figure of the run's closing line, and bytes only the undo area holds.
  const std::string head = std::string("After a run") + (*c.stopsAt ? " that stops at the step " : ",");
  EXPECT_EQ(UndoFigure(verbose.out, head), UndoFigure(run.err, "kelvor-upgrade: the undo area "))
      << verbose.out << run.err;
  const std::smatch bytes = [&] {
    std::smatch m;
    std::regex_search(verbose.out, m, std::regex(R"(\nAfter a run.* files? \((\d+) bytes\))"));
    return m;
  }();
  ASSERT_FALSE(bytes.empty()) << verbose.out;
  EXPECT_EQ(std::stoull(bytes[1]), UndoAloneHolds(b.Root()));

  // Mended, the board is checked again: the undo of the first run and what the second one adds.
  if (!c.repair) return;
  c.repair(b);
  const ProcessResult again = RunProcess({KELVOR_UPGRADE_BIN, "--check"}, b.Root(), 60);
  EXPECT_NE(again.out.find("\n  kept by earlier runs: "), std::string::npos) << again.out;
  const ProcessResult rerun = RunProcess({KELVOR_UPGRADE_BIN}, b.Root(), 120);
  ASSERT_EQ(rerun.exitCode, 0) << rerun.out << rerun.err;
  EXPECT_EQ(UndoFigure(again.out, "After a run,"), UndoFigure(rerun.err, "kelvor-upgrade: the undo area "))
      << again.out << rerun.err;
}

void EventFileIsADirectory(Board& b) {
  b.Keep("data/event.dat");
  fs::remove(b / "data/event.dat");
  fs::create_directory(b / "data/event.dat");
}
void EventFileBack(Board& b) {
  fs::remove(b / "data/event.dat");
  b.Write("data/event.dat", b.Kept("data/event.dat"));
}

// A snapshot beside the board shares users.dat's inode: the undo's second name of it frees nothing when removed.
void UsersDatHasASecondName(Board& b) { fs::create_hard_link(b / "data/users.dat", b.Beside() + "users.dat"); }

INSTANTIATE_TEST_SUITE_P(Revisions, CheckShowsThePlan,
                         ::testing::Values(PlanCase{"A11", "A11", {}, ""}, PlanCase{"A19", "A19", {}, ""},
                                           PlanCase{"A37", "A37", {}, ""}, PlanCase{"A40", "A40", {}, ""},
                                           PlanCase{"A43", "A43", {}, ""}, PlanCase{"A46", "A46", {}, ""},
                                           PlanCase{"A37UsersDatHasASecondName", "A37", UsersDatHasASecondName, ""},
                                           PlanCase{"A11EventFileIsADirectory", "A11", EventFileIsADirectory,
                                                    "v1.12 A37 -> v1.12 A39", EventFileBack}),
                         [](const ::testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvor::test
