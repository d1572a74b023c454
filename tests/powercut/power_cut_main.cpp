// The power-cut test: runs the whole ladder in-process on a generated installation, through a file system that
// knows what is durable (power_cut_file_system.h), and stops it at the N-th operation that changes something. The
// installation is then replaced by what a power cut leaves, and the updater runs again until it has nothing left to
// do; the tree must be the one a run that was never cut ends with (contents, modes, file and directory sets), the
// undo area (kelvor.undo) aside. Every fifth point runs with --no-undo throughout and must end with exactly the tree
// of a run without an undo. After the first variant of each other point the board is restored with --restore and
// must be the original board again; with R, a restore of the completed board is cut at R of its operations (every
// one from its journal on besides), and --restore run again must leave the original board.
//
//   kelvor_powercut --gen tools/kelvor_sample.py [--points N] [--mixtures M] [--kills K] [--resume-cuts C]
//                   [--restore-points R] [--jobs J] [--revision R] [--seed S] [--size tiny]
//                   [--drop-syncs directories|files|filesystems]
//
// For each cut point: everything unsynced lost; then M mixtures of what was pending (power_cut_file_system.h); then
// K runs that are killed at the point (the kernel keeps their writes) and whose next run is cut by the power at one
// of its own first operations; with C, a run killed with its journal in place is followed by a run that completes
// the journal and is cut at C of the operations of that completion (every one when it has C or fewer), each with
// everything unsynced lost and the M mixtures. --points spreads N points evenly over the operations of the ladder,
// and every operation of a commit (on kelvor.dat and the journal) is a point besides. Points run in J processes at
// once, each on an installation of its own.
//
// --drop-syncs makes the chosen syncs report success without making anything durable, a broken order of the
// program's: the run then exits 0 only when at least one point fails (the test catches it).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/ladder.h"
#include "driver/updater.h"
#include "lib/console.h"
#include "lib/file_errors.h"
#include "lib/journal.h"
#include "lib/posix_file_system.h"
#include "lib/transaction.h"
#include "power_cut_file_system.h"

// The clock stands still, so that the dates a run takes from it agree between runs (the program reads it only
// through time()).
extern "C" time_t time(time_t* t) noexcept {
  constexpr time_t kStill = 1766000000;
  if (t) *t = kStill;
  return kStill;
}

namespace {

using kelvor::test::DroppedSyncs;
using kelvor::test::Mixture;
using kelvor::test::PowerCutFileSystem;
namespace fs = std::filesystem;

struct Options {
  std::string gen, python = "python3", revision = "1.10 A11", size = "tiny";
  int seed = 7, points = 240, mixtures = 0, kills = 0, jobs = 0;
  // Killed runs whose next run completes the journal they left: that run is cut at this many of the operations of
  // its completion (all of them when there are no more), each with everything unsynced lost and the mixtures.
  int resumeCuts = 0;
  int restorePoints = 0;
  DroppedSyncs drop = DroppedSyncs::kNone;
};

void NoPause(uint16_t) {}

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "kelvor_powercut: %s\n", message.c_str());
  std::exit(2);
}

constexpr const char* kUndoArea = "kelvor.undo";

// One run of the program in the board directory, as a fresh process would start it, with one argument or none.
int RunOnce(kelvor::FileSystem& files, const std::string& board, std::string& output, const char* first = nullptr) {
  if (::chdir(board.c_str()) != 0) Fail("cannot enter " + board);
  const char* argv[] = {"kelvor-upgrade", first, nullptr};
  kelvor::Transaction transaction(files);
  kelvor::LastFileError = 0;
  kelvor::StringConsole console(output);
  const int exitCode = kelvor::RunUpdater(first ? 2 : 1, argv, kelvor::StandardLadder(), files, console, transaction);
  transaction.Discard();
  return exitCode;
}

bool RunToCompletion(const std::string& board, std::string& output, const char* first = nullptr) {
  for (int i = 0; i < 12; ++i) {
    std::string out;
    RunOnce(kelvor::ProcessFileSystem(), board, out, first);
    output += out;
    if (out.find("No actions to take") != std::string::npos) return true;
  }
  return false;
}

// Contents, modes, file and directory sets of a tree (times aside); the undo area only with `undo`.
std::map<std::string, std::string> Tree(const std::string& root, bool undo = false) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    const std::string rel = fs::relative(p, root).string();
    if (!undo && rel == kUndoArea) {
      it.disable_recursion_pending();
      continue;
    }
    const fs::file_status st = fs::symlink_status(p);
    const auto mode = static_cast<unsigned>(st.permissions());
    if (fs::is_symlink(st)) {
      out[rel] = "link " + fs::read_symlink(p).string();
    } else if (fs::is_directory(st)) {
      out[rel] = "dir " + std::to_string(mode);
    } else {
      std::ifstream in(p, std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      const std::string s = bytes.str();
      out[rel] = "file " + std::to_string(mode) + " " + std::to_string(s.size()) + " bytes #" +
                 std::to_string(std::hash<std::string>{}(s));
    }
  }
  return out;
}

std::string Describe(const std::map<std::string, std::string>& got, const std::map<std::string, std::string>& want) {
  std::set<std::string> keys;
  for (const auto& [k, v] : got) keys.insert(k);
  for (const auto& [k, v] : want) keys.insert(k);
  std::string lines;
  int n = 0;
  for (const auto& k : keys) {
    const auto g = got.find(k), w = want.find(k);
    const std::string a = g == got.end() ? "missing" : g->second, b = w == want.end() ? "missing" : w->second;
    if (a != b && n++ < 12) lines += "      " + k + ": " + a + " (should be " + b + ")\n";
  }
  return lines;
}

std::string LastLines(const std::string& path) {
  std::ifstream in(path);
  std::string line, text;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  for (size_t i = lines.size() > 8 ? lines.size() - 8 : 0; i < lines.size(); ++i) text += "    " + lines[i] + "\n";
  return text;
}

void Copy(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::remove_all(to, ec);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) Fail("cannot copy " + from + " to " + to + ": " + ec.message());
}

// An installation of its own for each process running points.
struct Slot {
  std::string dir, board, pristine, upgraded;
  // The board as generated, the end of a run with the undo (without it) and of one with --no-undo (all of it).
  std::map<std::string, std::string> original, final, plain;
  uint64_t total = 0, plainTotal = 0, restoreTotal = 0;
  std::vector<std::string> trace, restoreTrace;
};

void Generate(const Options& o, Slot& slot) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    const std::string seed = std::to_string(o.seed);
    ::execlp(o.python.c_str(), o.python.c_str(), "-B", o.gen.c_str(), slot.pristine.c_str(), "--revision",
             o.revision.c_str(), "--seed", seed.c_str(), "--size", o.size.c_str(), "--root", slot.board.c_str(),
             static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    Fail("the sample generator failed for " + slot.board);
}

// The run (or the restore) from the board as it stands, counted, its trace kept; the tree it leaves run to the end.
uint64_t Counted(Slot& slot, const char* first, std::vector<std::string>* trace) {
  PowerCutFileSystem files;
  files.KeepTrace(trace != nullptr);
  std::string error, output;
  if (!files.Start(slot.board, error)) Fail(error);
  const int exitCode = RunOnce(files, slot.board, output, first);
  if (exitCode != 0)
    Fail(std::string("the reference run ") + (first ? first : "") + " failed (exit " + std::to_string(exitCode) +
         "):\n" + output);
  if (trace) *trace = files.Trace();
  return files.Count();
}

void Reference(Slot& slot) {
  std::string output;
  Copy(slot.pristine, slot.board);
  slot.original = Tree(slot.board, true);
  slot.plainTotal = Counted(slot, "--no-undo", nullptr);
  if (!RunToCompletion(slot.board, output, "--no-undo")) Fail("the reference run did not reach the latest revision");
  slot.plain = Tree(slot.board, true);
  Copy(slot.pristine, slot.board);
  slot.total = Counted(slot, nullptr, &slot.trace);
  if (!RunToCompletion(slot.board, output)) Fail("the reference run did not reach the latest revision");
  slot.final = Tree(slot.board);
  Copy(slot.board, slot.upgraded);
  slot.restoreTotal = Counted(slot, "--restore", &slot.restoreTrace);
  if (Tree(slot.board, true) != slot.original)
    Fail("the reference restore did not leave the original board\n" + Describe(Tree(slot.board, true), slot.original));
}

// n points spread evenly over the operations 1..total (every one when there are no more), and every operation of a
// commit (on kelvor.dat and the journal) besides; with `tail`, every operation from the journal's removal on too.
std::vector<uint64_t> Points(int n, uint64_t total, const std::vector<std::string>& trace, bool tail = false) {
  std::set<uint64_t> points;
  const uint64_t limit = static_cast<uint64_t>(std::max(n, 2));
  if (total <= limit) {
    for (uint64_t i = 1; i <= total; ++i) points.insert(i);
  } else {
    for (uint64_t i = 0; i < limit; ++i) points.insert(1 + (i * (total - 1)) / (limit - 1));
  }
  bool after = false;
  for (uint64_t i = 0; i < trace.size(); ++i) {
    after = after || (tail && trace[i] == "unlink " + std::string(kelvor::kJournalFileName));
    if (after || trace[i].find("kelvor.jnl") != std::string::npos || trace[i].find("kelvor.dat") != std::string::npos)
      points.insert(i + 1);
  }
  return {points.begin(), points.end()};
}

// The run is killed at the point and the next run completes the journal it left (its mixture of the killed run's
// unsynced renames and its own is what a power cut then leaves). That run is cut at operations of its completion,
// from its first to the journal's removal: o.resumeCuts of them spread evenly, or every one when there are no more.
template <typename Check>
void TryCompletionCuts(const Options& o, Slot& slot, uint64_t point, const char* first, const Check& check) {
  auto killed = [&](PowerCutFileSystem& files, std::string& output) {
    std::string error;
    Copy(slot.pristine, slot.board);
    if (!files.Start(slot.board, error)) Fail(error);
    files.Drop(o.drop);
    files.CutAt(point);
    RunOnce(files, slot.board, output, first);
    files.Resume();
    return files.Count();
  };
  // A first pass finds the operations of the completion.
  PowerCutFileSystem probe;
  probe.KeepTrace(true);
  std::string probeOutput;
  const uint64_t start = killed(probe, probeOutput);
  RunOnce(probe, slot.board, probeOutput, first);
  if (probeOutput.find("Completed the step that an earlier run left unfinished.") == std::string::npos) return;
  uint64_t window = 0;
  for (uint64_t i = start; i < probe.Trace().size() && window == 0; ++i)
    if (probe.Trace()[i] == "unlink " + std::string(kelvor::kJournalFileName)) window = i + 2 - start;  // and its sync
  if (window == 0) return;
  std::set<uint64_t> cuts;
  const uint64_t n = static_cast<uint64_t>(o.resumeCuts);
  if (window <= n) {
    for (uint64_t c = 1; c <= window; ++c) cuts.insert(c);
  } else {
    for (uint64_t i = 0; i < n; ++i) cuts.insert(n == 1 ? window : 1 + (i * (window - 1)) / (n - 1));
  }
  for (const uint64_t c : cuts) {
    PowerCutFileSystem files;
    std::string output;
    const uint64_t at = killed(files, output) + c;
    files.CutAt(at);
    RunOnce(files, slot.board, output, first);
    if (!files.WasCut()) continue;
    const std::string what = "killed, then the run completing its journal cut at its operation " + std::to_string(c);
    check(what + ", everything unsynced lost", files, {}, output);
    for (int m = 1; m <= o.mixtures; ++m) {
      const uint64_t seed = (point * 1000003u + c) * 131u + static_cast<uint64_t>(m);
      check(what + ", mixture " + std::to_string(seed), files, {seed}, output);
    }
  }
}

// --restore on the board as it stands: the text of what differs from the original board, empty when nothing does.
std::string Restored(const Slot& slot) {
  std::string output;
  RunOnce(kelvor::ProcessFileSystem(), slot.board, output, "--restore");
  const auto got = Tree(slot.board, true);
  if (got == slot.original) return {};
  return "--restore did not leave the original board\n" + Describe(got, slot.original) + "    its output:\n" +
         output.substr(0, 2000) + "\n";
}

// Tries one cut point in all its variants, every run with the argument `first` (or none); the text of every failure,
// empty when all passed.
std::string TryPoint(const Options& o, Slot& slot, uint64_t point, const char* first, int& variants) {
  std::string failures;
  const std::string where = "  cut at operation " + std::to_string(point) +
                            (first ? " of a run with " + std::string(first) : " (" + slot.trace[point - 1] + ")");
  const auto& want = first ? slot.plain : slot.final;
  bool restore = first == nullptr;  // the first variant that ends as it should is restored
  auto check = [&](const std::string& what, PowerCutFileSystem& files, const Mixture& mixture,
                   const std::string& cutOutput) {
    ++variants;
    std::string error, output;
    if (!files.Rebuild(mixture, error)) {
      failures += where + ", " + what + ": " + error + "\n";
      return;
    }
    if (!RunToCompletion(slot.board, output, first)) {
      failures += where + ", " + what + ": never reached the latest revision\n    output of the cut run:\n" +
                  cutOutput + "    after it:\n" + output.substr(0, 2000) + "\n";
      return;
    }
    const auto got = Tree(slot.board, first != nullptr);
    if (got != want) {
      failures += where + ", " + what + ": the final tree differs\n" + Describe(got, want);
    } else if (restore) {
      restore = false;
      if (const std::string text = Restored(slot); !text.empty()) failures += where + ", " + what + ": " + text;
    }
  };

  PowerCutFileSystem files;
  files.Drop(o.drop);
  std::string error, output;
  Copy(slot.pristine, slot.board);
  if (!files.Start(slot.board, error)) Fail(error);
  files.CutAt(point);
  RunOnce(files, slot.board, output, first);
  if (!files.WasCut()) return where + ": the run ended before it\n";
  check("everything unsynced lost", files, {}, output);
  for (int m = 1; m <= o.mixtures; ++m) {
    const uint64_t seed = point * 1000003u + static_cast<uint64_t>(m);
    check("mixture " + std::to_string(seed), files, {seed}, output);
  }

  std::mt19937_64 random(point);
  for (int k = 0; k < o.kills; ++k) {
    // Killed at the point: the kernel keeps what it was given, the disk holds what was synced. The next run is cut
    // by the power at one of its first operations, while it finishes what the killed one left.
    PowerCutFileSystem again;
    again.Drop(o.drop);
    std::string killOutput;
    Copy(slot.pristine, slot.board);
    if (!again.Start(slot.board, error)) Fail(error);
    again.CutAt(point);
    RunOnce(again, slot.board, killOutput, first);
    again.Resume();
    const uint64_t second = again.Count() + 1 + random() % 64;
    again.CutAt(second);
    RunOnce(again, slot.board, killOutput, first);
    if (!again.WasCut()) continue;  // the next run ended first: nothing to cut
    check("killed, then the next run cut at its operation " + std::to_string(second - point + 1), again, {},
          killOutput);
  }

  if (o.resumeCuts > 0) TryCompletionCuts(o, slot, point, first, check);
  return failures;
}

// A restore of the completed board cut at the point: --restore run again must leave the original board, with
// everything unsynced lost and with each mixture. The board's files after the cut are new ones (the rebuild makes
// them with the times the last syncs kept), so the restore that completes it knows them by size, mode and times.
std::string TryRestorePoint(const Options& o, Slot& slot, uint64_t point, int& variants) {
  const std::string where =
      "  restore cut at operation " + std::to_string(point) + " (" + slot.restoreTrace[point - 1] + ")";
  PowerCutFileSystem files;
  files.Drop(o.drop);
  std::string error, output;
  // A board its own run upgraded: the undo knows the files it kept by their inodes, which no copy has.
  Copy(slot.pristine, slot.board);
  if (!RunToCompletion(slot.board, output)) return where + ": the run before the restore did not complete\n";
  if (!files.Start(slot.board, error)) Fail(error);
  files.CutAt(point);
  RunOnce(files, slot.board, output, "--restore");
  if (!files.WasCut()) return where + ": the restore ended before it\n";
  std::string failures;
  for (int m = 0; m <= o.mixtures; ++m) {
    ++variants;
    const uint64_t seed = m == 0 ? 0 : point * 1000003u + static_cast<uint64_t>(m);
    const std::string what = m == 0 ? "everything unsynced lost" : "mixture " + std::to_string(seed);
    if (!files.Rebuild({seed}, error)) {
      failures += where + ", " + what + ": " + error + "\n";
      continue;
    }
    if (const std::string text = Restored(slot); !text.empty()) failures += where + ", " + what + ": " + text;
  }
  return failures;
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail("missing value after " + a);
      return argv[++i];
    };
    if (a == "--gen")
      o.gen = value();
    else if (a == "--python")
      o.python = value();
    else if (a == "--revision")
      o.revision = value();
    else if (a == "--size")
      o.size = value();
    else if (a == "--seed")
      o.seed = std::stoi(value());
    else if (a == "--points")
      o.points = std::stoi(value());
    else if (a == "--mixtures")
      o.mixtures = std::stoi(value());
    else if (a == "--kills")
      o.kills = std::stoi(value());
    else if (a == "--resume-cuts")
      o.resumeCuts = std::stoi(value());
    else if (a == "--restore-points")
      o.restorePoints = std::stoi(value());
    else if (a == "--jobs")
      o.jobs = std::stoi(value());
    else if (a == "--drop-syncs") {
      const std::string d = value();
      o.drop = d == "directories"   ? DroppedSyncs::kDirectories
               : d == "files"       ? DroppedSyncs::kFiles
               : d == "filesystems" ? DroppedSyncs::kFileSystems
                                    : (Fail("unknown --drop-syncs " + d), DroppedSyncs::kNone);
    } else {
      Fail("unknown argument " + a);
    }
  }
  if (o.gen.empty()) Fail("--gen is required");
  o.gen = fs::absolute(o.gen).string();
  if (o.jobs <= 0) o.jobs = std::max(1, std::min(8, static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN))));
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  kelvor::SetPauseFunction(NoPause);
  const char* tmp = std::getenv("TMPDIR");
  std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvor-powercut-XXXXXX";
  if (!::mkdtemp(base.data())) Fail("cannot create a temporary directory");
  const std::string start = fs::current_path().string();

  std::vector<Slot> slots(static_cast<size_t>(o.jobs));
  for (size_t s = 0; s < slots.size(); ++s) {
    char name[32];
    std::snprintf(name, sizeof name, "/s%03zu", s);
    slots[s].dir = base + name;
    slots[s].board = slots[s].dir + "/board";
    slots[s].pristine = slots[s].dir + "/pristine";
    slots[s].upgraded = slots[s].dir + "/upgraded";
    fs::create_directories(slots[s].dir);
    Generate(o, slots[s]);
    Reference(slots[s]);
    if (slots[s].total != slots[0].total || slots[s].restoreTotal != slots[0].restoreTotal)
      Fail("the installations of two processes differ in their operations");
  }
  // Every fifth point of the ladder runs with --no-undo (where that run has the operation), then the restore's.
  enum class Kind : uint8_t { kUndo, kNoUndo, kRestore };
  std::vector<std::pair<Kind, uint64_t>> jobs;
  const std::vector<uint64_t> points = Points(o.points, slots[0].total, slots[0].trace);
  for (size_t i = 0; i < points.size(); ++i)
    jobs.emplace_back(i % 5 == 4 && points[i] <= slots[0].plainTotal ? Kind::kNoUndo : Kind::kUndo, points[i]);
  size_t restorePoints = 0;
  if (o.restorePoints > 0)
    for (const uint64_t point : Points(o.restorePoints, slots[0].restoreTotal, slots[0].restoreTrace, true)) {
      jobs.emplace_back(Kind::kRestore, point);
      ++restorePoints;
    }

  std::map<pid_t, std::pair<size_t, Kind>> running;  // process -> slot, kind of point
  std::vector<size_t> idle;
  for (size_t s = slots.size(); s-- > 0;) idle.push_back(s);
  int passed = 0, restoresPassed = 0, variantsTried = 0;
  std::string failures;
  auto reap = [&]() {
    int status = 0;
    const pid_t pid = ::wait(&status);
    if (pid < 0) Fail("wait failed");
    const auto [s, kind] = running.at(pid);
    running.erase(pid);
    idle.push_back(s);
    std::ifstream in(slots[s].dir + "/result");
    int variants = 0;
    in >> variants;
    in.get();
    std::stringstream text;
    text << in.rdbuf();
    variantsTried += variants;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
      ++(kind == Kind::kRestore ? restoresPassed : passed);
    else
      failures += text.str().empty() ? "  a point's process died (status " + std::to_string(status) + "):\n" +
                                           LastLines(slots[s].dir + "/stderr")
                                     : text.str();
  };
  for (const auto& [kind, point] : jobs) {
    if (idle.empty()) reap();
    const size_t s = idle.back();
    idle.pop_back();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) Fail("fork failed");
    if (pid == 0) {
      // The cut runs' own stderr lines (every failed operation after the cut) are no news.
      const int log = ::open((slots[s].dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (log >= 0) ::dup2(log, 2);
      int variants = 0;
      const std::string text =
          kind == Kind::kRestore
              ? TryRestorePoint(o, slots[s], point, variants)
              : TryPoint(o, slots[s], point, kind == Kind::kNoUndo ? "--no-undo" : nullptr, variants);
      std::ofstream(slots[s].dir + "/result") << variants << "\n" << text;
      std::_Exit(text.empty() ? 0 : 1);
    }
    running[pid] = {s, kind};
  }
  while (!running.empty()) reap();
  if (::chdir(start.c_str()) != 0) Fail("cannot return to " + start);
  std::error_code ec;
  fs::remove_all(base, ec);

  const int failed = static_cast<int>(jobs.size()) - passed - restoresPassed;
  std::printf("power-cut points tried: %zu of %llu operations (%d runs after a cut), passed: %d\n", points.size(),
              static_cast<unsigned long long>(slots[0].total), variantsTried, passed);
  if (restorePoints > 0)
    std::printf("restore power-cut points tried: %zu of %llu operations, passed: %d\n", restorePoints,
                static_cast<unsigned long long>(slots[0].restoreTotal), restoresPassed);
  std::fputs(failures.c_str(), stdout);
  if (o.drop != DroppedSyncs::kNone) {
    std::printf("with the dropped syncs, %s\n",
                failed > 0 ? "the test caught the broken order" : "the broken order went unnoticed");
    return failed > 0 ? 0 : 1;
  }
  std::printf("%d passed, %d failed\n", passed + restoresPassed, failed);
  return failed == 0 ? 0 : 1;
}
