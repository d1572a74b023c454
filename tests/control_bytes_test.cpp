// Bytes a data file names (a message base's file name with an escape sequence and a carriage return in it) reach
// the operator escaped: on stderr always, on stdout where stdout is a terminal, so that no data file can move the
// terminal's cursor, set its title or forge a "kelvor-upgrade:" line. Into a pipe, stdout keeps every byte as it is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "areas/base_records.h"
#include "damaged_board.h"

namespace kelvor::test {
namespace {

// A file name that clears the screen, sets the terminal's title and starts the line again.
const std::string kHostileName = std::string("gen\x1b[2J\x1b]0;owned\x07") + "\r" + "kelvor-upgrade: ok";
const std::string kEscapedName = "gen\\x1b[2J\\x1b]0;owned\\x07\\x0dkelvor-upgrade: ok";

// A board at 1.12 A19 whose first message base has that name, and a directory where its scan file belongs: the scan
// step stops on it and names it.
void Prepare(const Board& b) {
  ASSERT_TRUE(
      SetTextField(b / "data/mbases.dat", OldMessageBase::kFileName, OldMessageBase::kFileNameCap, kHostileName));
  fs::create_directories(b / ("msgs/" + kHostileName + ".scn"));
}

// The program run with stdout on a new pseudo-terminal and stderr into a pipe: (what the terminal showed, stderr).
std::pair<std::string, std::string> RunOnTerminal(const Board& b, const char* option = nullptr) {
  int errPipe[2];
  if (::pipe(errPipe) != 0) return {};
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::dup2(errPipe[1], 2);
    ::close(errPipe[0]);
    if (::chdir(b.Root().c_str()) != 0) ::_exit(127);
    ::execl(KELVOR_UPGRADE_BIN, KELVOR_UPGRADE_BIN, option, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(errPipe[1]);
  std::string out, err;
  char buf[4096];
  for (bool open = true, errOpen = true; open || errOpen;) {
    pollfd fds[2] = {{master, POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    if (::poll(fds, 2, 30000) <= 0) break;
    if (open && fds[0].revents) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0)
        out.append(buf, static_cast<size_t>(n));
      else
        open = false;
    }
    if (errOpen && fds[1].revents) {
      const ssize_t n = ::read(errPipe[0], buf, sizeof buf);
      if (n > 0)
        err.append(buf, static_cast<size_t>(n));
      else
        errOpen = false;
    }
    if (!open) fds[0].fd = -1;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  ::close(errPipe[0]);
  return {out, err};
}

TEST(ControlBytes, AreEscapedOnStderrAndOnATerminal) {
  Board b("A19");
  ASSERT_TRUE(b.Generated()) << b.GeneratorOutput();
  ASSERT_NO_FATAL_FAILURE(Prepare(b));
  const auto tree = TreeOf(b.Root());

  // Into pipes: stdout as the program says it, stderr escaped.
  const ProcessResult piped = RunProcess({KELVOR_UPGRADE_BIN}, b.Root(), 60);
  EXPECT_EQ(piped.exitCode, 1) << piped.out;
  EXPECT_NE(piped.err.find("/msgs/" + kEscapedName + ".scn"), std::string::npos) << piped.err;
  for (const char c : piped.err) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << piped.err;
  EXPECT_TRUE(TreeOf(b.Root()) == tree) << "the stopped run changed the installation";

  // On a terminal: what the terminal shows holds no control byte but its line ends.
  const auto [shown, err] = RunOnTerminal(b);
  ASSERT_NE(shown.find("UPGRADE STOPPED"), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\x07'), std::string::npos) << shown;
  for (size_t at = shown.find('\r'); at != std::string::npos; at = shown.find('\r', at + 1))
    EXPECT_TRUE(at + 1 < shown.size() && shown[at + 1] == '\n') << "a carriage return that starts a line again";
  EXPECT_NE(err.find(kEscapedName), std::string::npos) << err;

  // The check names the file on stdout: as it is into a pipe, escaped on a terminal.
  const ProcessResult check = RunProcess({KELVOR_UPGRADE_BIN, "--check"}, b.Root(), 60);
  EXPECT_NE(check.out.find(kHostileName), std::string::npos) << check.out;
  const auto [checked, checkErr] = RunOnTerminal(b, "--check");
  EXPECT_NE(checked.find(kEscapedName), std::string::npos) << checked;
  EXPECT_EQ(checked.find('\x1b'), std::string::npos) << checked;
  EXPECT_TRUE(TreeOf(b.Root()) == tree) << "the check changed the installation";
}

}  // namespace
}  // namespace kelvor::test
