// The power-cut test: runs the whole ladder in-process on a generated installation, through a file system that
// knows what is durable (power_cut_file_system.h), and stops it at the N-th operation that changes something. The
// installation is then replaced by what a power cut leaves, and the updater runs again until it has nothing left to
// do; the tree must be the one a run that was never cut ends with (contents, modes, file and directory sets), the
// undo's directories aside. Every fifth point runs with --no-undo throughout and must end with exactly the tree of a
// run without an undo. After the first variant of each other point the board is restored with --restore and must be
// the original board again. With R, a restore of the completed board is cut at R of its operations (every one from
// its journal on besides), with D a discard of its undo area (--discard-undo) at D of its operations, and with A the
// ladder is cut at A of its operations and --restore runs at once; each is followed by the same command (a restore
// by --restore), with everything unsynced lost and with each mixture. A restore must leave the original board: names,
// bytes, modes, owners, access and modification times (no inode numbers: a rebuilt tree is made of new files), and
// no undo place; a discard the upgraded board without its undo area; each exits as it should, saying so.
//
//   kelvor_powercut --gen tools/kelvor_sample.py [--points N] [--mixtures M] [--kills K] [--resume-cuts C]
//                   [--restore-points R] [--discard-points D] [--restores-after-cuts A] [--other-fs]
//                   [--jobs J] [--revision R] [--seed S] [--size tiny]
//                   [--drop-syncs directories|files|filesystems]
//
// For each cut point: everything unsynced lost; then M mixtures of what was pending (power_cut_file_system.h); then
// K runs that are killed at the point (the kernel keeps their writes) and whose next run is cut by the power at one
// of its own first operations; with C, a run killed with its journal in place is followed by a run that completes
// the journal and is cut at C of the operations of that completion (every one when it has C or fewer), each with
// everything unsynced lost and the M mixtures. --points spreads N points evenly over the operations of the ladder,
// and every operation of a commit (on kelvor.dat and the journal) is a point besides. Points run in J processes at
// once, each on an installation of its own. With --other-fs (as root) the message bases of each installation lie on
// a tmpfs of their own, the bases' Path in mbases.dat pointing there, where the undo keeps its second names in
// .kelvor-undo: the power cut hits both file systems.
//
// --drop-syncs makes the chosen syncs report success without making anything durable, a broken order of the
// program's: the run then exits 0 only when at least one point fails (the test catches it).
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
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
#include "lib/undo_manifest.h"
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
  int restorePoints = 0, discardPoints = 0, restoresAfterCuts = 0;
  bool otherFs = false;
  DroppedSyncs drop = DroppedSyncs::kNone;
};

void NoPause(uint16_t) {}

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "kelvor_powercut: %s\n", message.c_str());
  std::exit(2);
}

constexpr const char* kUndoArea = "kelvor.undo";

// What --restore and --discard-undo print of an installation without an undo area.
constexpr const char* kNothingToRestore = "There is no undo area here (kelvor.undo): nothing to restore.\n";
constexpr const char* kNothingToDiscard = "There is no undo area here (kelvor.undo): nothing to remove.\n";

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

// An installation of its own for each process running points: the board, and with --other-fs the directory of its
// message bases on a tmpfs of its own; the same as generated (pristine).
struct Slot {
  std::string dir, board, pristine, msgs, pristineMsgs, mount;
  // The board as generated, the end of a run with the undo (without it) and of one with --no-undo (all of it).
  std::map<std::string, std::string> original, final, plain;
  uint64_t total = 0, plainTotal = 0, restoreTotal = 0, discardTotal = 0;
  std::vector<std::string> trace, restoreTrace, discardTrace;
  std::string discardOutput;  // what an uninterrupted --discard-undo says
};

std::vector<std::string> Roots(const Slot& slot) {
  std::vector<std::string> roots{slot.board};
  if (!slot.msgs.empty()) roots.push_back(slot.msgs);
  return roots;
}

bool IsUndoPlace(const std::string& name, bool inRoot) {
  return name == ".kelvor-undo" || (inRoot && (name == kUndoArea || name.rfind("kelvor.undo.times-", 0) == 0));
}

// Opens without changing the access time where the process may (it owns the file, or is root).
int OpenToRead(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_NOATIME | O_CLOEXEC);
  return fd >= 0 || errno != EPERM ? fd : ::open(path.c_str(), flags | O_CLOEXEC);
}

std::string TimeText(const struct timespec& t) { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec); }

// What a tree holds, name by name: kind, mode and bytes, with `times` the owner, group and the access and
// modification times too; the undo's directories only with `undo`. Read without changing an access time, so that
// what a restore must give back stays to compare.
void Walk(const std::string& path, const std::string& key, bool root, bool undo, bool times,
          std::map<std::string, std::string>& out) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    out[key] = "gone";
    return;
  }
  const std::string mode = std::to_string(st.st_mode & 07777);
  std::string what;
  if (S_ISLNK(st.st_mode)) {
    what = "link " + fs::read_symlink(path).string();
  } else if (S_ISDIR(st.st_mode)) {
    what = "dir " + mode;
  } else if (S_ISREG(st.st_mode)) {
    std::string bytes;
    if (const int fd = OpenToRead(path, O_RDONLY); fd >= 0) {
      char buffer[65536];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<size_t>(n));
      ::close(fd);
    }
    what = "file " + mode + " " + std::to_string(bytes.size()) + " bytes #" +
           std::to_string(std::hash<std::string>{}(bytes));
  } else {
    what = "other " + mode;
  }
  if (times && !S_ISLNK(st.st_mode))
    what += " owner " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " accessed " +
            TimeText(st.st_atim) + " modified " + TimeText(st.st_mtim);
  out[key] = what;
  if (!S_ISDIR(st.st_mode)) return;
  std::vector<std::string> names;
  if (const int fd = OpenToRead(path, O_RDONLY | O_DIRECTORY); fd >= 0) {
    if (DIR* d = ::fdopendir(fd)) {
      while (const struct dirent* e = ::readdir(d))
        if (std::string name = e->d_name; name != "." && name != "..") names.push_back(std::move(name));
      ::closedir(d);
    } else {
      ::close(fd);
    }
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names)
    if (undo || !IsUndoPlace(name, root))
      Walk(path + "/" + name, key == "." ? name : key + "/" + name, false, undo, times, out);
}

// The board (".", and its names below it) and the message bases' directory on their own file system ("<msgs>").
std::map<std::string, std::string> Tree(const Slot& slot, bool undo = false, bool times = false) {
  std::map<std::string, std::string> out;
  Walk(slot.board, ".", true, undo, times, out);
  if (!slot.msgs.empty()) Walk(slot.msgs, "<msgs>", false, undo, times, out);
  return out;
}

// The undo's directories in a tree looked at with them.
std::vector<std::string> UndoPlaces(const std::map<std::string, std::string>& tree) {
  std::vector<std::string> places;
  for (const auto& [key, what] : tree) {
    const std::string name = key.substr(key.rfind('/') + 1);
    if (what.rfind("dir ", 0) == 0 && IsUndoPlace(name, key.find('/') == std::string::npos && key[0] != '<'))
      places.push_back(key);
  }
  return places;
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

// The installation as generated, in new files.
void Reset(const Slot& slot) {
  Copy(slot.pristine, slot.board);
  if (!slot.msgs.empty()) Copy(slot.pristineMsgs, slot.msgs);
}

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

// The tmpfs mounts of the installations, unmounted when the test ends (by the process that made them).
std::vector<std::string> gMounts;
pid_t gMounter = 0;

void Unmount() {
  if (::getpid() != gMounter) return;
  for (const std::string& mount : gMounts) ::umount2(mount.c_str(), MNT_DETACH);
}

// Moves the message bases of the generated (1.10 A11) installation to a tmpfs of its own and points their Path in
// mbases.dat there. Empty, or why the machine does not allow it.
std::string PutBasesElsewhere(Slot& slot) {
  constexpr size_t kRecord = 640, kPath = 157;  // the 1.10 A11 message base record and its Path, a Str[80]
  if (::geteuid() != 0) return "mounting a tmpfs for the message bases needs root";
  slot.mount = slot.dir + "/other";
  fs::create_directories(slot.mount);
  if (::mount("tmpfs", slot.mount.c_str(), "tmpfs", 0, "size=16m,nr_inodes=4096") != 0)
    return std::string("mount -t tmpfs refused: ") + std::strerror(errno);
  gMounts.push_back(slot.mount);
  slot.msgs = slot.mount + "/msgs";
  slot.pristineMsgs = slot.dir + "/pristine-msgs";
  fs::rename(slot.pristine + "/msgs", slot.pristineMsgs);
  const std::string mbases = slot.pristine + "/data/mbases.dat", path = slot.msgs + "/";
  std::ifstream in(mbases, std::ios::binary);
  std::string records((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  for (size_t at = 0; at + kRecord <= records.size(); at += kRecord) {
    records[at + kPath] = static_cast<char>(path.size());
    records.replace(at + kPath + 1, 80, (path + std::string(80, '\0')).substr(0, 80));
  }
  std::ofstream(mbases, std::ios::binary | std::ios::trunc) << records;
  return {};
}

// The run (or the restore, or the discard) from the board as it stands, counted, its trace and output kept.
uint64_t Counted(Slot& slot, const char* first, std::vector<std::string>* trace, std::string& output) {
  PowerCutFileSystem files;
  files.KeepTrace(trace != nullptr);
  std::string error;
  output.clear();
  if (!files.Start(Roots(slot), error)) Fail(error);
  const int exitCode = RunOnce(files, slot.board, output, first);
  if (exitCode != 0)
    Fail(std::string("the reference run ") + (first ? first : "") + " failed (exit " + std::to_string(exitCode) +
         "):\n" + output);
  if (trace) *trace = files.Trace();
  return files.Count();
}

void Reference(Slot& slot) {
  std::string output;
  Reset(slot);
  slot.original = Tree(slot, true);
  slot.plainTotal = Counted(slot, "--no-undo", nullptr, output);
  if (!RunToCompletion(slot.board, output, "--no-undo")) Fail("the reference run did not reach the latest revision");
  slot.plain = Tree(slot, true);
  Reset(slot);
  slot.total = Counted(slot, nullptr, &slot.trace, output);
  if (!RunToCompletion(slot.board, output)) Fail("the reference run did not reach the latest revision");
  slot.final = Tree(slot);
  slot.restoreTotal = Counted(slot, "--restore", &slot.restoreTrace, output);
  if (Tree(slot, true) != slot.original)
    Fail("the reference restore did not leave the original board\n" + Describe(Tree(slot, true), slot.original));
  Reset(slot);
  if (!RunToCompletion(slot.board, output)) Fail("the reference run did not reach the latest revision");
  slot.discardTotal = Counted(slot, "--discard-undo", &slot.discardTrace, slot.discardOutput);
}

// n points spread evenly over the operations 1..total (every one when there are no more), and every operation of a
// commit (on kelvor.dat and the journal) besides; with `tail`, every operation from the restore journal's removal on
// too.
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
    after = after || (tail && trace[i] == "unlink " + std::string(kelvor::kRestoreJournal));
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
    Reset(slot);
    if (!files.Start(Roots(slot), error)) Fail(error);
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

// The tree with the times of the names `keys` left out (directories whose entries a command must change).
std::map<std::string, std::string> WithoutTimes(std::map<std::string, std::string> tree,
                                                const std::set<std::string>& keys) {
  for (const std::string& key : keys)
    if (auto it = tree.find(key); it != tree.end()) it->second = it->second.substr(0, it->second.find(" accessed "));
  return tree;
}

// The directories that hold the undo's directories in a tree looked at with them.
std::set<std::string> Holders(const std::map<std::string, std::string>& tree) {
  std::set<std::string> holders;
  for (const std::string& place : UndoPlaces(tree))
    holders.insert(place.find('/') == std::string::npos ? "." : place.substr(0, place.rfind('/')));
  return holders;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// What is wrong with the lines of a --restore that had to complete the restore (empty when nothing is).
std::string RestoreSaid(int exitCode, const std::string& output) {
  if (exitCode == 0 && (EndsWith(output, "\nThe undo area is removed.\n") ||
                        EndsWith(output,
                                 "Completed the restore that an earlier run left unfinished: the undo area is "
                                 "removed.\n")))
    return {};
  return "it exited " + std::to_string(exitCode) + " without saying that it completed the restore";
}

// What is wrong with the lines of a --discard-undo that had to complete the removal: those of one never cut when
// none had begun, else that it completed the removal.
std::string DiscardSaid(const Slot& slot, int exitCode, const std::string& output) {
  const bool one = output.find('\n') + 1 == output.size();
  if (exitCode == 0 && one &&
      (output == slot.discardOutput || output.rfind("Completed the removal of the undo area (", 0) == 0 ||
       output.rfind("Removed the remains of an undo area (kelvor.undo)", 0) == 0))
    return {};
  return "it exited " + std::to_string(exitCode) + " without saying that it removed the undo area";
}

// `command` run again on the board as it stands, which must then be `want` (the names in `untimed` without their
// times) with no undo place: the text of what is wrong, empty when nothing is. Where no undo place was left, the
// command must say that there is nothing to do.
std::string Completed(const Slot& slot, const char* command, const std::map<std::string, std::string>& want,
                      const std::set<std::string>& untimed = {}) {
  // Nothing to do where no undo place is left but a name an area was being made under (a restore's removal is
  // marked ".restored").
  const std::vector<std::string> places = UndoPlaces(Tree(slot, true));
  const bool nothing = std::all_of(places.begin(), places.end(), [](const std::string& place) {
    return place.rfind("kelvor.undo.times-", 0) == 0 && !EndsWith(place, ".restored");
  });
  const bool restore = std::string(command) == "--restore";
  std::string output;
  const int exitCode = RunOnce(kelvor::ProcessFileSystem(), slot.board, output, command);
  std::string problems;
  if (nothing) {
    if ((restore ? std::make_pair(1, std::string(kNothingToRestore))
                 : std::make_pair(0, std::string(kNothingToDiscard))) != std::make_pair(exitCode, output))
      problems = "no undo place was left, but it does not say that there is nothing to do";
  } else {
    problems = restore ? RestoreSaid(exitCode, output) : DiscardSaid(slot, exitCode, output);
  }
  const auto got = WithoutTimes(Tree(slot, true, true), untimed);
  if (got != want)
    problems += std::string(problems.empty() ? "" : "; ") + "the board is not as it should be\n" + Describe(got, want);
  if (problems.empty()) return {};
  return std::string(command) + " again: " + problems + "\n    its output:\n" + output.substr(0, 2000) + "\n";
}

// Tries one cut point in all its variants, every run with the argument `first` (or none); the text of every failure,
// empty when all passed.
std::string TryPoint(const Options& o, Slot& slot, uint64_t point, const char* first, int& variants) {
  std::string failures;
  const std::string where = "  cut at operation " + std::to_string(point) +
                            (first ? " of a run with " + std::string(first) : " (" + slot.trace[point - 1] + ")");
  const auto& want = first ? slot.plain : slot.final;
  bool restore = first == nullptr;  // the first variant of the cut that ends as it should is restored
  std::map<std::string, std::string> before;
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
    const auto got = Tree(slot, first != nullptr);
    if (got != want) {
      failures += where + ", " + what + ": the final tree differs\n" + Describe(got, want);
    } else if (restore) {
      restore = false;
      if (const std::string text = Completed(slot, "--restore", before); !text.empty())
        failures += where + ", " + what + ": " + text;
    }
  };

  PowerCutFileSystem files;
  files.Drop(o.drop);
  std::string error, output;
  Reset(slot);
  before = Tree(slot, true, true);
  if (!files.Start(Roots(slot), error)) Fail(error);
  files.CutAt(point);
  RunOnce(files, slot.board, output, first);
  if (!files.WasCut()) return where + ": the run ended before it\n";
  check("everything unsynced lost", files, {}, output);
  for (int m = 1; m <= o.mixtures; ++m) {
    const uint64_t seed = point * 1000003u + static_cast<uint64_t>(m);
    check("mixture " + std::to_string(seed), files, {seed}, output);
  }
  restore = false;  // the runs below start from copies of their own

  std::mt19937_64 random(point);
  for (int k = 0; k < o.kills; ++k) {
    // Killed at the point: the kernel keeps what it was given, the disk holds what was synced. The next run is cut
    // by the power at one of its first operations, while it finishes what the killed one left.
    PowerCutFileSystem again;
    again.Drop(o.drop);
    std::string killOutput;
    Reset(slot);
    if (!again.Start(Roots(slot), error)) Fail(error);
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

// What a point of a restore, a discard or an upgrade followed by a restore cuts, and the command run after the cut.
enum class Kind : uint8_t { kUndo, kNoUndo, kRestore, kDiscard, kRestoreAfterCut };

// The command of the kind cut at `point` on the board as `prepare` leaves it, then, with everything unsynced lost and
// with each mixture, the command after the cut (a restore after an upgrade): the board must be `want` (the names of
// `untimed` without their times), and the lines true.
std::string TryUndoPoint(const Options& o, Slot& slot, Kind kind, uint64_t point, int& variants) {
  const bool discard = kind == Kind::kDiscard;
  const char* cut = kind == Kind::kRestoreAfterCut ? nullptr : discard ? "--discard-undo" : "--restore";
  const std::vector<std::string>& trace = discard ? slot.discardTrace : cut ? slot.restoreTrace : slot.trace;
  const std::string where = std::string("  ") + (cut ? cut : "the upgrade") + " cut at operation " +
                            std::to_string(point) + " (" + trace[point - 1] + ")" + (cut ? "" : ", then --restore");
  std::string output;
  Reset(slot);
  std::map<std::string, std::string> want = Tree(slot, true, true);
  std::set<std::string> untimed;
  // A board its own run upgraded: the undo knows the files it kept by their inodes, which no copy has.
  if (cut && !RunToCompletion(slot.board, output)) return where + ": the run before it did not complete\n";
  if (discard) {
    untimed = Holders(Tree(slot, true));
    want = WithoutTimes(Tree(slot, false, true), untimed);
  } else if (cut) {
    // A cut from the setting of the installation directory's times on, once the area's removal is durable, loses
    // them: nothing tells them any more.
    const auto last = std::find(trace.rbegin(), trace.rend(), "utimensat .");
    if (last != trace.rend() && point >= static_cast<uint64_t>(trace.rend() - last)) untimed = {"."};
    want = WithoutTimes(want, untimed);
  }
  PowerCutFileSystem files;
  files.Drop(o.drop);
  std::string error;
  if (!files.Start(Roots(slot), error)) Fail(error);
  files.CutAt(point);
  RunOnce(files, slot.board, output, cut);
  if (!files.WasCut()) return where + ": the command ended before it\n";
  std::string failures;
  for (int m = 0; m <= o.mixtures; ++m) {
    ++variants;
    const uint64_t seed = m == 0 ? 0 : point * 1000003u + static_cast<uint64_t>(m);
    const std::string what = m == 0 ? "everything unsynced lost" : "mixture " + std::to_string(seed);
    if (!files.Rebuild({seed}, error)) {
      failures += where + ", " + what + ": " + error + "\n";
      continue;
    }
    if (const std::string text = Completed(slot, discard ? "--discard-undo" : "--restore", want, untimed);
        !text.empty())
      failures += where + ", " + what + ": " + text;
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
    else if (a == "--discard-points")
      o.discardPoints = std::stoi(value());
    else if (a == "--restores-after-cuts")
      o.restoresAfterCuts = std::stoi(value());
    else if (a == "--other-fs")
      o.otherFs = true;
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
  gMounter = ::getpid();
  std::atexit(Unmount);

  std::vector<Slot> slots(static_cast<size_t>(o.jobs));
  for (size_t s = 0; s < slots.size(); ++s) {
    char name[32];
    std::snprintf(name, sizeof name, "/s%03zu", s);
    slots[s].dir = base + name;
    slots[s].board = slots[s].dir + "/board";
    slots[s].pristine = slots[s].dir + "/pristine";
    fs::create_directories(slots[s].dir);
    Generate(o, slots[s]);
    if (o.otherFs)
      if (const std::string why = PutBasesElsewhere(slots[s]); !why.empty()) {
        std::printf("skipped: %s\n", why.c_str());
        Unmount();
        gMounts.clear();
        std::error_code ec;
        fs::remove_all(base, ec);
        return 77;
      }
    Reference(slots[s]);
    if (slots[s].total != slots[0].total || slots[s].restoreTotal != slots[0].restoreTotal ||
        slots[s].discardTotal != slots[0].discardTotal)
      Fail("the installations of two processes differ in their operations");
  }
  // Every fifth point of the ladder runs with --no-undo (where that run has the operation), then the restore's, the
  // discard's and the upgrade's followed by a restore.
  std::vector<std::pair<Kind, uint64_t>> jobs;
  const std::vector<uint64_t> points = Points(o.points, slots[0].total, slots[0].trace);
  for (size_t i = 0; i < points.size(); ++i)
    jobs.emplace_back(i % 5 == 4 && points[i] <= slots[0].plainTotal ? Kind::kNoUndo : Kind::kUndo, points[i]);
  if (o.restorePoints > 0)
    for (const uint64_t point : Points(o.restorePoints, slots[0].restoreTotal, slots[0].restoreTrace, true))
      jobs.emplace_back(Kind::kRestore, point);
  if (o.discardPoints > 0)
    for (const uint64_t point : Points(o.discardPoints, slots[0].discardTotal, {}))
      jobs.emplace_back(Kind::kDiscard, point);
  if (o.restoresAfterCuts > 0)
    for (const uint64_t point : Points(o.restoresAfterCuts, slots[0].total, {}))
      jobs.emplace_back(Kind::kRestoreAfterCut, point);

  std::map<pid_t, std::pair<size_t, Kind>> running;  // process -> slot, kind of point
  std::vector<size_t> idle;
  for (size_t s = slots.size(); s-- > 0;) idle.push_back(s);
  std::map<Kind, int> tried, passed;
  int variantsTried = 0;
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
      ++passed[kind];
    else
      failures += text.str().empty() ? "  a point's process died (status " + std::to_string(status) + "):\n" +
                                           LastLines(slots[s].dir + "/stderr")
                                     : text.str();
  };
  for (const auto& [kind, point] : jobs) {
    if (idle.empty()) reap();
    const size_t s = idle.back();
    idle.pop_back();
    ++tried[kind];
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) Fail("fork failed");
    if (pid == 0) {
      // The cut runs' own stderr lines (every failed operation after the cut) are no news.
      const int log = ::open((slots[s].dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (log >= 0) ::dup2(log, 2);
      int variants = 0;
      const std::string text =
          kind == Kind::kUndo || kind == Kind::kNoUndo
              ? TryPoint(o, slots[s], point, kind == Kind::kNoUndo ? "--no-undo" : nullptr, variants)
              : TryUndoPoint(o, slots[s], kind, point, variants);
      std::ofstream(slots[s].dir + "/result") << variants << "\n" << text;
      std::_Exit(text.empty() ? 0 : 1);
    }
    running[pid] = {s, kind};
  }
  while (!running.empty()) reap();
  if (::chdir(start.c_str()) != 0) Fail("cannot return to " + start);
  Unmount();
  gMounts.clear();
  std::error_code ec;
  fs::remove_all(base, ec);

  int allPassed = 0;
  for (const auto& [kind, n] : passed) allPassed += n;
  const int failed = static_cast<int>(jobs.size()) - allPassed;
  std::printf("power-cut points tried: %zu of %llu operations (%d runs after a cut), passed: %d\n", points.size(),
              static_cast<unsigned long long>(slots[0].total), variantsTried,
              passed[Kind::kUndo] + passed[Kind::kNoUndo]);
  const auto report = [&](Kind kind, const char* what, uint64_t total) {
    if (tried[kind] > 0)
      std::printf("%s power-cut points tried: %d of %llu operations, passed: %d\n", what, tried[kind],
                  static_cast<unsigned long long>(total), passed[kind]);
  };
  report(Kind::kRestore, "restore", slots[0].restoreTotal);
  report(Kind::kDiscard, "discard", slots[0].discardTotal);
  report(Kind::kRestoreAfterCut, "upgrade-then-restore", slots[0].total);
  std::fputs(failures.c_str(), stdout);
  if (o.drop != DroppedSyncs::kNone) {
    std::printf("with the dropped syncs, %s\n",
                failed > 0 ? "the test caught the broken order" : "the broken order went unnoticed");
    return failed > 0 ? 0 : 1;
  }
  std::printf("%d passed, %d failed\n", allPassed, failed);
  return failed == 0 ? 0 : 1;
}
