// The record a run of the program leaves: its messages to syslog, read from a datagram socket of the test's own
// that the program finds at /dev/log in a mount namespace of its own, and the line a commit prints while stderr is
// a terminal.
#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "damaged_board.h"
#include "driver/run_record.h"
#include "gtest/gtest.h"

namespace kelvor::test {
namespace {

TEST(RunRecordTest, OneLogLineEscapesControlBytesAndTheBackslash) {
  const struct {
    std::string text, line;
  } cases[] = {
      {"started the upgrade in /srv/bbs at v1.12 A40", "started the upgrade in /srv/bbs at v1.12 A40"},
      {"in /srv/a\nb\r\tc", "in /srv/a\\x0ab\\x0d\\x09c"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"C:\\bbs\\x41", "C:\\x5cbbs\\x5cx41"},    // an escape in the path is not taken for one of the record's
      {"/srv/caf\xc3\xa9", "/srv/caf\xc3\xa9"},  // bytes of a name beyond ASCII pass as they are
  };
  for (const auto& c : cases) EXPECT_EQ(OneLogLine(c.text), c.line);
}

// A message as syslog() sends it: "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT".
struct Message {
  int priority = -1;
  std::string ident, pid, text;
};

Message Parse(const std::string& datagram) {
  static const std::regex form(R"(<(\d+)>[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d ([^\[ ]+)\[(\d+)\]: (.*))");
  std::smatch m;
  if (!std::regex_match(datagram, m, form)) return {-1, "", "", datagram};
  return {std::stoi(m[1]), m[2], m[3], m[4]};
}

// A datagram socket of the test's own, and runs of the program in a private mount namespace whose /dev is a tmpfs of
// links: one to each entry of the machine's /dev (bound below the test's directory), and log to the socket. The
// machine's /dev is left alone.
class LogSocket {
 public:
  LogSocket() {
    char templ[] = "/tmp/kvlog-XXXXXX";
    if (!::mkdtemp(templ)) return;
    dir_ = templ;
    ::chmod(dir_.c_str(), 0755);
    ::mkdir((dir_ + "/dev").c_str(), 0755);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s/log", dir_.c_str());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(address.sun_path, 0666) != 0)
      why_ = std::string("no socket for the test: ") + std::strerror(errno);
  }
  ~LogSocket() {
    if (fd_ >= 0) ::close(fd_);
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  LogSocket(const LogSocket&) = delete;
  LogSocket& operator=(const LogSocket&) = delete;

  // Empty when the socket is there.
  const std::string& Why() const { return why_; }

  // The program run in `cwd`; exit code 125 when the namespace could not be made (its stderr says why).
  ProcessResult Run(const std::vector<std::string>& arguments, const std::string& cwd) const {
    std::vector<std::string> argv{KELVOR_UPGRADE_BIN};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunProcess(argv, cwd, 120, [this] { return InNamespace(); });
  }

  // The messages that came since the last call.
  std::vector<Message> Received() const {
    std::vector<Message> messages;
    char datagram[8192];
    for (ssize_t got; (got = ::recv(fd_, datagram, sizeof datagram, MSG_DONTWAIT)) >= 0;)
      messages.push_back(Parse(std::string(datagram, static_cast<size_t>(got))));
    return messages;
  }

 private:
  // In the child, before the exec. Nothing is mounted unless the namespace's mounts are private first.
  bool InNamespace() const {
    const std::string realDev = dir_ + "/dev";
    const char* failed = nullptr;
    if (::unshare(CLONE_NEWNS) != 0)
      failed = "unshare(CLONE_NEWNS)";
    else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      failed = "making the mounts private";
    else if (::mount("/dev", realDev.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      failed = "binding /dev";
    else if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755,size=1m") != 0)
      failed = "mounting a tmpfs on /dev";
    if (failed) {
      std::fprintf(stderr, "%s: %s\n", failed, std::strerror(errno));
      return false;
    }
    DIR* entries = ::opendir(realDev.c_str());
    if (!entries) return false;
    bool ok = ::symlink((dir_ + "/log").c_str(), "/dev/log") == 0;
    while (const dirent* entry = ::readdir(entries)) {
      const std::string name = entry->d_name;
      if (name != "." && name != ".." && name != "log")
        ok = ok && ::symlink((realDev + "/" + name).c_str(), ("/dev/" + name).c_str()) == 0;
    }
    ::closedir(entries);
    return ok;
  }

  std::string dir_, why_;
  int fd_ = -1;
};

constexpr int kNotice = LOG_USER | LOG_NOTICE;
constexpr int kError = LOG_USER | LOG_ERR;

struct RecordCase {
  const char* name;
  std::vector<std::string> arguments;
  bool promptsMissing;
  int exitCode;
  // The messages, "ROOT" for the installation directory and "STDERR" for the stderr line after the program's name.
  std::vector<std::pair<int, std::string>> record;
  bool upgradedFirst = false;  // the board is upgraded (with its undo) before the run the record is read of
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class RunRecordOfABoard : public ::testing::TestWithParam<RecordCase> {};

// A board at 1.12 A40 (three steps to the latest revision) run by the program: every message of the record, in order.
TEST_P(RunRecordOfABoard, SyslogHoldsTheRun) {
  const RecordCase& c = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace for the program's /dev/log needs root";
  LogSocket log;
  if (!log.Why().empty()) GTEST_SKIP() << log.Why();
  Board board("A40");
  ASSERT_TRUE(board.Generated()) << board.GeneratorOutput();
  if (c.promptsMissing) fs::remove(board / "data/prompts.dat");
  if (c.upgradedFirst) {
    ASSERT_EQ(RunProcess({KELVOR_UPGRADE_BIN}, board.Root(), 120).exitCode, 0);
  }

  const ProcessResult run = log.Run(c.arguments, board.Root());
  if (run.exitCode == 125) GTEST_SKIP() << "no mount namespace for the program: " << run.err;
  ASSERT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
  const std::string root = fs::canonical(board.Root()).string();
  const std::string program = "kelvor-upgrade: ";
  if (c.promptsMissing) {
    ASSERT_TRUE(run.err.starts_with(program) && run.err.ends_with("\n")) << run.err;
    EXPECT_NE(run.err.find(root + "/data/prompts.dat"), std::string::npos) << run.err;
  }
  const std::string stopped = run.err.substr(std::min(run.err.size(), program.size()));

  const std::vector<Message> record = log.Received();
  std::vector<std::string> got, expected;
  for (const Message& m : record) {
    got.push_back(std::to_string(m.priority) + " " + m.text);
    EXPECT_EQ(m.ident, "kelvor-upgrade") << m.text;
    EXPECT_EQ(m.pid, record.front().pid) << m.text;
  }
  for (auto [priority, text] : c.record) {
    for (const auto& [name, value] : {std::pair{"ROOT", root}, std::pair{"STDERR", stopped}})
      if (const size_t at = text.find(name); at != std::string::npos) text.replace(at, std::strlen(name), value);
    if (text.ends_with("\n")) text.pop_back();
    expected.push_back(std::to_string(priority) + " " + text);
  }
  EXPECT_EQ(got, expected) << run.out << run.err;
}

INSTANTIATE_TEST_SUITE_P(Runs, RunRecordOfABoard,
                         ::testing::Values(RecordCase{"Ladder",
                                                      {},
                                                      false,
                                                      0,
                                                      {{kNotice, "started the upgrade in ROOT at v1.12 A40"},
                                                       {kNotice, "committed the step v1.12 A40 -> v1.12 A44"},
                                                       {kNotice, "committed the step v1.12 A44 -> v1.12 A46"},
                                                       {kNotice, "committed the step v1.12 A46 -> v1.12 A47"},
                                                       {kNotice, "ended with exit code 0 at v1.12 A47"}}},
                                           RecordCase{"StopOnMissingPrompts",
                                                      {},
                                                      true,
                                                      1,
                                                      {{kNotice, "started the upgrade in ROOT at v1.12 A40"},
                                                       {kError, "stopped: STDERR"},
                                                       {kNotice, "ended with exit code 1 at v1.12 A40"}}},
                                           RecordCase{
                                               "PasswordConversion",
                                               {"Password"},
                                               false,
                                               0,
                                               {{kNotice, "started the password conversion in ROOT at v1.12 A40"},
                                                {kNotice, "committed the password conversion"},
                                                {kNotice, "ended with exit code 0 at v1.12 A40"}}},
                                           RecordCase{"CheckKeepsNoRecord", {"--check"}, false, 0, {}},
                                           // The end names the revision the command leaves.
                                           RecordCase{"Restore",
                                                      {"--restore"},
                                                      false,
                                                      0,
                                                      {{kNotice, "started the restore in ROOT at v1.12 A47"},
                                                       {kNotice, "ended with exit code 0 at v1.12 A40"}},
                                                      true},
                                           RecordCase{"DiscardUndo",
                                                      {"--discard-undo"},
                                                      false,
                                                      0,
                                                      {{kNotice,
                                                        "started the discard of the undo data in ROOT at "
                                                        "v1.12 A47"},
                                                       {kNotice, "ended with exit code 0 at v1.12 A47"}},
                                                      true}),
                         [](const ::testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

// While stderr is a terminal, each commit says it is writing its step to disk; on a pipe, stderr stays empty (the
// runs keep no undo, whose line at the end is the undo tests' concern).
TEST(RunRecordTest, CommitLineOnlyOnATerminal) {
  int terminal = -1, program = -1;
  if (::openpty(&terminal, &program, nullptr, nullptr, nullptr) != 0)
    GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
  ::fcntl(terminal, F_SETFD, FD_CLOEXEC);
  ::fcntl(program, F_SETFD, FD_CLOEXEC);
  Board onTerminal("A40"), onPipe("A40");
  ASSERT_TRUE(onTerminal.Generated() && onPipe.Generated()) << onTerminal.GeneratorOutput();

  const ProcessResult run = RunProcess({KELVOR_UPGRADE_BIN, "--no-undo"}, onTerminal.Root(), 120,
                                       [program] { return ::dup2(program, 2) == 2; });
  ASSERT_EQ(run.exitCode, 0) << run.out;
  // The program has ended; this end of the terminal is still open, so what it wrote waits to be read.
  ::fcntl(terminal, F_SETFL, O_NONBLOCK);
  std::string shown;
  char chunk[4096];
  for (ssize_t got; (got = ::read(terminal, chunk, sizeof chunk)) > 0;) shown.append(chunk, static_cast<size_t>(got));
  ::close(terminal);
  ::close(program);
  EXPECT_EQ(shown,
            "kelvor-upgrade: writing the step v1.12 A40 -> v1.12 A44 to disk...\r\n"
            "kelvor-upgrade: writing the step v1.12 A44 -> v1.12 A46 to disk...\r\n"
            "kelvor-upgrade: writing the step v1.12 A46 -> v1.12 A47 to disk...\r\n");

  const ProcessResult piped = RunProcess({KELVOR_UPGRADE_BIN, "--no-undo"}, onPipe.Root(), 120);
  ASSERT_EQ(piped.exitCode, 0) << piped.out;
  EXPECT_EQ(piped.err, "");
}

}  // namespace
}  // namespace kelvor::test
