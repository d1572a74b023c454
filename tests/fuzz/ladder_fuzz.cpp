// libFuzzer target: each input is a small installation (see fuzz_input.h for the format). It is written into a
// fresh temporary directory, and the whole program runs on it in-process, as `kelvor-upgrade` would from the board
// directory. Besides what the sanitizers see, a run is a finding when it
//   - creates, writes, renames or removes anything outside the board (watching_file_system.h: the run's file system
//     refuses such a call, which is never made),
//   - leaves anything new in the levels above the board,
//   - ends with an exit code other than 0 and 1, leaves a file descriptor open or staged changes pending,
//   - leaves its last output line unended.
#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "board_paths.h"
#include "driver/ladder.h"
#include "driver/updater.h"
#include "finding.h"
#include "fuzz_input.h"
#include "installation.h"
#include "lib/console.h"
#include "lib/file_errors.h"
#include "lib/posix_file_system.h"
#include "lib/transaction.h"
#include "sandbox.h"
#include "watching_file_system.h"

namespace {

using namespace kvfuzz;

void NoPause(uint16_t) {}

std::string startDir;
bool verbose = false;     // KVFUZZ_VERBOSE=1: print each installation, the run's output and exit code on stderr
bool plainNames = false;  // KVFUZZ_PLAIN_NAMES=1: see BuildInstallation

int CountOpenDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n - 1;  // the listing's own descriptor
}

int ListEntry(const char* path, const struct stat* st, int type, struct FTW*) {
  std::fprintf(stderr, "  %s%s %lld\n", path, type == FTW_D ? "/" : "", static_cast<long long>(st->st_size));
  return 0;
}

std::vector<std::string> Arguments(const FuzzInput& in) {
  std::vector<std::string> args{"kelvor-upgrade"};
  if (in.password) args.push_back(in.passwordLowerCase ? "password" : "PASSWORD");
  if (in.extraArgument) args.push_back("extra");
  return args;
}

std::string PendingOps(const kelvor::Transaction& transaction) {
  std::string list;
  for (const auto& op : transaction.Ops())
    list += "\n  op " + std::to_string(op.kind) + " " + op.path + (op.target.empty() ? "" : " -> " + op.target);
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kelvor::SetPauseFunction(NoPause);
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) {
    std::perror("kvfuzz: getcwd");
    std::abort();
  }
  startDir = buf;
  const char* v = std::getenv("KVFUZZ_VERBOSE");
  verbose = v && *v == '1';
  const char* p = std::getenv("KVFUZZ_PLAIN_NAMES");
  plainNames = p && *p == '1';
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const FuzzInput input = SplitInput(data, size);
  Sandbox box;
  if (!box.Create()) std::abort();
  BuildInstallation(input, box.Board(), plainNames);
  if (verbose) {
    std::fprintf(stderr, "installation:\n");
    ::nftw(box.Board().c_str(), ListEntry, 16, FTW_PHYS);
  }

  const std::vector<std::string> args = Arguments(input);
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);

  // What a fresh process would start from, on the file system that watches the run.
  WatchingFileSystem files(kelvor::ProcessFileSystem());
  kelvor::Transaction transaction(files);
  kelvor::LastFileError = 0;

  std::string output;
  SetFindingContext(&output, startDir);
  const int descriptorsBefore = CountOpenDescriptors();
  if (::chdir(box.Board().c_str()) != 0) Finding("cannot enter the board " + box.Board());

  int exitCode = 0;
  std::string pending;
  files.StartWatch({box.Root(), box.RealRoot(), box.BoardDir()});
  {
    kelvor::StringConsole console(output);
    exitCode = kelvor::RunUpdater(static_cast<int>(args.size()), argv.data(), kelvor::StandardLadder(), files, console,
                                  transaction);
    if (!transaction.Empty()) pending = PendingOps(transaction);
    // Staged names may be relative to the board: drop them while still inside it.
    transaction.Discard();
  }
  files.StopWatch();
  if (::chdir(startDir.c_str()) != 0) Finding("cannot return to " + startDir);
  if (verbose) std::fprintf(stderr, "%s[exit code %d]\n", output.c_str(), exitCode);

  if (exitCode != 0 && exitCode != 1) Finding("exit code " + std::to_string(exitCode));
  if (!pending.empty()) Finding("the run ended with staged changes neither committed nor dropped:" + pending);
  const int descriptorsAfter = CountOpenDescriptors();
  if (descriptorsAfter != descriptorsBefore)
    Finding("open file descriptors: " + std::to_string(descriptorsBefore) + " before the run, " +
            std::to_string(descriptorsAfter) + " after it");
  if (!output.empty() && output.back() != '\n') Finding("the run's last output line is not ended");
  const std::string above = box.CheckLevelsAbove();
  if (!above.empty()) Finding("new entries above the board:\n" + above);

  box.Remove();
  SetFindingContext(nullptr, startDir);
  return 0;
}
