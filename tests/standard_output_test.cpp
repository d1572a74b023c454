// The program with a standard output it cannot write: a full device, a descriptor its caller closed, a pipe whose
// reader is gone. --help, --version and --check exist for what they print: they exit 1 with a line on stderr. A run
// exists for its commits: it goes on to its end, keeps its exit code and says on stderr that its output was lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "damaged_board.h"

namespace kelvor::test {
namespace {

struct BrokenStdout {
  const char* name;
  std::function<bool()> make;  // in the child, before the exec
  const char* reason;          // what the system says of a write there
};

const std::vector<BrokenStdout>& BrokenStdouts() {
  static const std::vector<BrokenStdout> kinds = {
      {"/dev/full",
       [] {
         const int fd = ::open("/dev/full", O_WRONLY);
         return fd >= 0 && ::dup2(fd, 1) == 1 && ::close(fd) == 0;
       },
       "No space left on device"},
      {"closed", [] { return ::close(1) == 0; }, "Bad file descriptor"},
      // SIGPIPE stays ignored: the write fails instead of killing the program.
      {"pipe without a reader",
       [] {
         int ends[2];
         return ::pipe(ends) == 0 && ::close(ends[0]) == 0 && ::dup2(ends[1], 1) == 1 && ::close(ends[1]) == 0;
       },
       "Broken pipe"},
  };
  return kinds;
}

std::string Revision(const Board& b) {
  const Bytes header = b.Read("kelvor.dat");
  return header.empty() ? std::string() : std::string(header.begin() + 1, header.begin() + 1 + header[0]);
}

TEST(StandardOutput, LostAnswerEndsWithExitCode1) {
  Board b("A46");
  ASSERT_TRUE(b.Generated()) << b.GeneratorOutput();
  for (const char* option : {"--help", "--version", "--check"}) {
    const ProcessResult written = RunProcess({KELVOR_UPGRADE_BIN, option}, b.Root(), 120);
    ASSERT_EQ(written.exitCode, 0) << option << "\n" << written.out << written.err;
    for (const BrokenStdout& out : BrokenStdouts()) {
      SCOPED_TRACE(std::string(option) + " to a stdout " + out.name);
      const ProcessResult lost = RunProcess({KELVOR_UPGRADE_BIN, option}, b.Root(), 120, out.make);
      EXPECT_EQ(lost.exitCode, 1);
      EXPECT_EQ(lost.err, "kelvor-upgrade: cannot write standard output: " + std::string(out.reason) + "\n");
    }
  }
  // A refusal prints nothing on stdout, so it loses nothing there.
  const ProcessResult refused = RunProcess({KELVOR_UPGRADE_BIN, "--dry-run"}, b.Root(), 60, BrokenStdouts()[1].make);
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_EQ(refused.err,
            "kelvor-upgrade: unknown option '--dry-run', nothing was changed. Try 'kelvor-upgrade --help'.\n");
  EXPECT_EQ(Revision(b), "1.12 A46");
}

// A run to a full stdout converts the whole board and keeps its exit code, also that of a stop; its last stderr line
// says that the output was lost.
TEST(StandardOutput, RunGoesOnAndSaysItsOutputWasLost) {
  const std::string lost =
      "kelvor-upgrade: cannot write standard output: No space left on device; the run went on to its end, its output "
      "was lost\n";
  Board through("A11");
  ASSERT_TRUE(through.Generated()) << through.GeneratorOutput();
  const ProcessResult run = RunProcess({KELVOR_UPGRADE_BIN}, through.Root(), 120, BrokenStdouts()[0].make);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(Revision(through), "1.12 A47");
  EXPECT_TRUE(run.err.starts_with("kelvor-upgrade: the undo area ")) << run.err;
  EXPECT_TRUE(run.err.ends_with("kelvor-upgrade --discard-undo removes the undo area\n" + lost)) << run.err;

  Board stopped("A40");
  ASSERT_TRUE(stopped.Generated()) << stopped.GeneratorOutput();
  fs::remove(stopped / "data/prompts.dat");
  const ProcessResult stop = RunProcess({KELVOR_UPGRADE_BIN}, stopped.Root(), 120, BrokenStdouts()[0].make);
  EXPECT_EQ(stop.exitCode, 1) << stop.err;
  EXPECT_EQ(Revision(stopped), "1.12 A40");
  EXPECT_EQ(stop.err,
            "kelvor-upgrade: cannot find " + (stopped / "data/prompts.dat") + ": No such file or directory\n" + lost);
}

}  // namespace
}  // namespace kelvor::test
