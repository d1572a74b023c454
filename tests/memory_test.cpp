// A run's memory does not grow with the number of files: on a board of many small files (20,000 theme files, 4,000
// message bases with their five files each, 40,000 files and directories in all) on a small tmpfs of its own, the
// whole ladder from 1.10 A11, keeping its undo, stays within 56 MiB of resident memory (47 MiB now). Before the
// committed undo entries stayed on disk and the rungs' plans were let go, the same run took 118 MiB; before the theme
// rung's records were made smaller, 52 to 54 MiB.
//
// The figure is the process's own peak resident size as the kernel counts it (getrusage of the waited-for child): it
// includes what the child held of this test's own image when it was forked, so that is told alongside.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "damaged_board.h"

namespace kelvor::test {
namespace {

constexpr long kLimitKiB = 56 * 1024;

// Runs the program in `dir` with its output into files there; its exit code, and its peak resident size in KiB.
int RunMeasured(const std::string& dir, long& peakKiB) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open((dir + "/../run.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 || ::chdir(dir.c_str()) != 0)
      ::_exit(127);
    ::execl(KELVOR_UPGRADE_BIN, KELVOR_UPGRADE_BIN, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return -1;
  peakKiB = usage.ru_maxrss;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Memory, ManySmallFilesStayWithinTheLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer build's memory is the sanitizer's, not the program's";
#endif
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs of its own needs root";
  char templ[] = "/tmp/kvmemory-XXXXXX";
  ASSERT_NE(::mkdtemp(templ), nullptr);
  const std::string top = templ;
  if (::mount("tmpfs", top.c_str(), "tmpfs", 0, "size=512m,nr_inodes=150000") != 0) {
    const std::string why = std::strerror(errno);
    ::rmdir(top.c_str());
    GTEST_SKIP() << "mount -t tmpfs refused: " << why;
  }
  struct Unmount {
    std::string dir;
    ~Unmount() {
      ::umount2(dir.c_str(), MNT_DETACH);
      ::rmdir(dir.c_str());
    }
  } unmount{top};
  const std::string board = top + "/board";
  const ProcessResult gen =
      RunProcess({"python3", "-B", std::string(KELVOR_SOURCE_DIR) + "/tools/kelvor_sample.py", board, "--users", "20",
                  "--mbases", "4000", "--fbases", "100", "--files-per-listing", "20", "--themes", "100",
                  "--theme-files", "200", "--lastreads", "10"},
                 top, 600);
  ASSERT_EQ(gen.exitCode, 0) << gen.out << gen.err;

  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  long peak = 0;
  const int code = RunMeasured(board, peak);
  std::ifstream in(top + "/run.out");
  const std::string output{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_EQ(code, 0) << output;
  ASSERT_NE(output.find("Complete!"), std::string::npos) << output;
  EXPECT_LE(peak, kLimitKiB) << "peak resident size " << peak << " KiB (this test's own: " << self.ru_maxrss << " KiB)";
  std::cout << "peak resident size of the run: " << peak << " KiB (this test's own: " << self.ru_maxrss << " KiB)\n";
}

}  // namespace
}  // namespace kelvor::test
