// The options --help, --version and --check, and the refusal of a run while the board is at work. Each case writes
// a tiny installation with the sample generator and runs kelvor-upgrade on it as a process; the check must leave
// the tree exactly as it was (names, bytes, modes, owners, modification and change times), and in-process, on a
// file system that refuses every change, it must not even try one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "damaged_board.h"
#include "driver/check_mode.h"
#include "driver/ladder.h"
#include "driver/updater.h"
#include "lib/bytes.h"
#include "lib/config_header.h"
#include "lib/console.h"
#include "lib/forwarding_file_system.h"
#include "lib/journal.h"
#include "lib/posix_file_system.h"

namespace kelvor::test {
namespace {

// Everything of a tree a run could change: kind, bytes or link target, mode, owner, and the modification and
// change times to the nanosecond (a file created and removed again leaves its directory's times changed).
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> snap;
  auto add = [&snap](const std::string& path, const std::string& rel) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) +
                       " m" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " c" +
                       std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    std::error_code ec;
    if (S_ISLNK(st.st_mode)) what += " -> " + fs::read_symlink(path, ec).string();
    snap[rel] = what;
  };
  add(root, ".");
  for (const auto& [rel, content] : TreeOf(root)) {
    add(root + "/" + rel, rel);
    snap[rel] += " " + content;
  }
  return snap;
}

// A file system that hands every look to the process's own and refuses, and records, every call that could change
// a file.
class RefusingFileSystem final : public ForwardingFileSystem {
 public:
  RefusingFileSystem() : ForwardingFileSystem(ProcessFileSystem()) {}
  std::vector<std::string> refused;

  int Open(const std::string& path, int flags, uint32_t mode, int& fd) override {
    if ((flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0) return Refuse("open for writing", path);
    return inner_.Open(path, flags, mode, fd);
  }
  int Write(int, const void*, size_t, int64_t, size_t& put) override {
    put = 0;
    return Refuse("write", "");
  }
  int Sync(int) override { return Refuse("sync", ""); }
  int StartWriteback(int) override { return Refuse("writeback", ""); }
  int WaitWriteback(int) override { return Refuse("writeback", ""); }
  int SyncFileSystem(int) override { return Refuse("syncfs", ""); }
  int SetOwner(int, uint32_t, uint32_t) override { return Refuse("chown", ""); }
  int SetMode(int, uint32_t) override { return Refuse("chmod", ""); }
  int SetModifiedTime(int, int64_t) override { return Refuse("utime", ""); }
  int Rename(const std::string& from, const std::string&) override { return Refuse("rename", from); }
  int Link(const std::string&, const std::string& name) override { return Refuse("link", name); }
  int Erase(const std::string& p) override { return Refuse("erase", p); }
  int MakeDirectory(const std::string& p, uint32_t) override { return Refuse("mkdir", p); }
  int RemoveDirectory(const std::string& p) override { return Refuse("rmdir", p); }

 private:
  int Refuse(const char* call, const std::string& path) {
    refused.push_back(std::string(call) + " " + path);
    return EROFS;
  }
};

// The check run in this process on `root`, through a RefusingFileSystem.
int CheckInProcess(const std::string& root, std::string& out, std::vector<std::string>& refused) {
  const fs::path previous = fs::current_path();
  fs::current_path(root);
  RefusingFileSystem files;
  StringConsole console(out);
  const int code = RunCheck(StandardLadder(), files, console);
  fs::current_path(previous);
  refused = files.refused;
  return code;
}

ProcessResult Upgrade(const Board& b, const std::vector<std::string>& args = {}, bool asNobody = false) {
  std::vector<std::string> argv;
  if (asNobody) argv = {"runuser", "-u", "nobody", "--"};
  argv.push_back(asNobody ? ProgramForOtherUsers() : KELVOR_UPGRADE_BIN);
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, b.Root(), 120);
}

bool HasLine(const std::string& out, const std::string& part) { return out.find(part) != std::string::npos; }

// The text with "{root}" standing for the installation root.
std::string AtRoot(std::string text, const Board& b) {
  for (size_t p; (p = text.find("{root}")) != std::string::npos;) text.replace(p, 6, b.Root());
  return text;
}

class CheckOnEveryRevision : public ::testing::TestWithParam<std::string> {};

// A clean board of every starting revision: the check finds nothing that would stop a run, changes nothing, tries
// to change nothing, and the real run then goes through.
TEST_P(CheckOnEveryRevision, PassesChangesNothingAndTheRunGoesThrough) {
  Board b(GetParam());
  ASSERT_TRUE(b.Generated()) << b.GeneratorOutput();
  const auto before = Snapshot(b.Root());

  const ProcessResult check = Upgrade(b, {"--check"});
  EXPECT_EQ(check.exitCode, 0) << check.out;
  EXPECT_FALSE(HasLine(check.out, "ERROR: ")) << check.out;
  EXPECT_TRUE(HasLine(check.out, "\nCheck: no errors, ")) << check.out;
  EXPECT_EQ(check.out.find("Current data file version"), std::string::npos) << "the check ran the upgrade";
  EXPECT_EQ(Snapshot(b.Root()), before) << "the check changed the installation";
  const ProcessResult verbose = Upgrade(b, {"--check", "--verbose"});
  EXPECT_EQ(verbose.exitCode, 0) << verbose.out;
  EXPECT_EQ(Snapshot(b.Root()), before) << "the check with --verbose changed the installation";

  std::string out;
  std::vector<std::string> refused;
  EXPECT_EQ(CheckInProcess(b.Root(), out, refused), 0) << out;
  EXPECT_TRUE(refused.empty()) << "the check tried: " << ::testing::PrintToString(refused);

  const ProcessResult run = Upgrade(b);
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_TRUE(HasLine(run.out, GetParam() == "A47" ? "No actions to take" : "\nComplete!\n")) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Revisions, CheckOnEveryRevision,
                         ::testing::Values("A11", "A3", "A19", "A37", "A39", "A40", "A43", "A44", "A46", "A47"));

// --help and --version answer without reading the installation, also where there is none.
TEST(Options, HelpAndVersionLeaveTheInstallationAlone) {
  Board b("A19");
  ASSERT_TRUE(b.Generated()) << b.GeneratorOutput();
  const auto before = Snapshot(b.Root());
  const ProcessResult help = Upgrade(b, {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out.rfind("Usage: kelvor-upgrade [--no-undo] [PASSWORD]\n", 0), 0u) << help.out;
  for (const char* part : {"  --check ", "  --check --verbose ", "  --restore ", "  --restore --force ",
                           "  --discard-undo ", "  --no-undo ", "  PASSWORD ", "Exit codes:", "man kelvor-upgrade"})
    EXPECT_TRUE(HasLine(help.out, part)) << part;
  // As other command-line tools do: where to report problems last, the copyright and licence after the version.
  EXPECT_TRUE(help.out.ends_with("\nReport problems to <sysop@kelvor.invalid>.\n")) << help.out;
  const ProcessResult version = Upgrade(b, {"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out.rfind("kelvor-upgrade (Kelvor BBS Data File Updater) v1.12 A47\nCopyright (C) 2026 ", 0), 0u)
      << version.out;
  EXPECT_TRUE(HasLine(version.out, "\nLicense MIT: ")) << version.out;
  // Both fit a terminal of 80 columns.
  for (const std::string& out : {help.out, version.out})
    for (size_t at = 0, end; at < out.size(); at = end + 1) {
      end = out.find('\n', at);
      EXPECT_LE(end - at, 79u) << out.substr(at, end - at);
    }
  EXPECT_EQ(Snapshot(b.Root()), before);

  // Only the first argument is looked at, and only these exact spellings are options.
  const ProcessResult later = Upgrade(b, {"x", "--help"});
  EXPECT_TRUE(HasLine(later.out, "\nComplete!\n")) << later.out;

  const ProcessResult elsewhere = RunProcess({KELVOR_UPGRADE_BIN, "--version"}, b.Beside(), 60);
  EXPECT_EQ(elsewhere.exitCode, 0);
}

// An argument starting with "-" that is no option reads and changes nothing: one line on stderr naming it, exit 2.
// An argument without the "-" keeps its meaning: it runs the upgrade.
TEST(Options, AnUnknownOptionChangesNothing) {
  Board b("A37");
  ASSERT_TRUE(b.Generated()) << b.GeneratorOutput();
  const auto before = Snapshot(b.Root());
  for (const std::string option : {"--dry-run", "-c", "--CHECK", "--check=all", "-", "--"}) {
    const ProcessResult run = Upgrade(b, {option});
    EXPECT_EQ(run.exitCode, 2) << option;
    EXPECT_EQ(run.out, "") << option;
    EXPECT_EQ(run.err,
              "kelvor-upgrade: unknown option '" + option + "', nothing was changed. Try 'kelvor-upgrade --help'.\n");
  }
  EXPECT_EQ(Snapshot(b.Root()), before);
  const ProcessResult run = Upgrade(b, {"dry-run"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_TRUE(HasLine(run.out, "\nComplete!\n")) << run.out;
}

// After --no-undo comes what runs the upgrade or only answers: a restore and the removal of the undo area take no
// other option, and --no-undo is given once. Each is refused as an unknown option is, the undo area left as it was.
TEST(Options, ThoseThatDoNotGoTogetherChangeNothing) {
  Board b("A44");
  ASSERT_TRUE(b.Generated()) << b.GeneratorOutput();
  ASSERT_EQ(Upgrade(b).exitCode, 0);
  ASSERT_TRUE(fs::exists(b / "kelvor.undo/manifest"));
  const auto before = Snapshot(b.Root());
  for (const auto& [second, what] :
       std::vector<std::pair<std::string, std::string>>{{"--restore", "--restore takes no other option"},
                                                        {"--discard-undo", "--discard-undo takes no other option"},
                                                        {"--no-undo", "--no-undo is given twice"},
                                                        {"--dry-run", "unknown option '--dry-run'"}}) {
    const ProcessResult run = Upgrade(b, {"--no-undo", second});
    EXPECT_EQ(run.exitCode, 2) << second;
    EXPECT_EQ(run.out, "") << second;
    EXPECT_EQ(run.err, "kelvor-upgrade: " + what + ", nothing was changed. Try 'kelvor-upgrade --help'.\n");
  }
  EXPECT_EQ(Snapshot(b.Root()), before);
}

// A process of the board, holding users.dat open on a descriptor, until the fixture ends.
class BoardProcess {
 public:
  explicit BoardProcess(const Board& b) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(b.Root().c_str()) != 0) ::_exit(127);
      ::execlp("sh", "sh", "-c", "exec 3<data/users.dat; exec sleep 300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Until the shell has become sleep with the file open (no time limit: the condition itself is waited for).
    const std::string fd = "/proc/" + std::to_string(pid_) + "/fd/3";
    const std::string comm = "/proc/" + std::to_string(pid_) + "/comm";
    for (;;) {
      std::ifstream in(comm);
      std::string name;
      std::getline(in, name);
      if (name == "sleep" && ::access(fd.c_str(), F_OK) == 0) break;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      ::usleep(1000);
    }
  }
  ~BoardProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST(BoardAtWork, CheckAndRunRefuseNamingTheProcessAndTheFile) {
  Board b("A37");
  ASSERT_TRUE(b.Generated()) << b.GeneratorOutput();
  BoardProcess board(b);
  ASSERT_GT(board.pid(), 0);
  const auto before = Snapshot(b.Root());
  const std::string line = "The board is at work: process " + std::to_string(board.pid()) + " (sleep) has " + b.Root() +
                           "data/users.dat open.";

  const ProcessResult check = Upgrade(b, {"--check"});
  EXPECT_EQ(check.exitCode, 1);
  EXPECT_TRUE(HasLine(check.out, "ERROR: " + line)) << check.out;
  const ProcessResult run = Upgrade(b);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(HasLine(run.out, "\n" + line)) << run.out;
  EXPECT_TRUE(HasLine(run.out, "\nStop the board, then run the updater again; nothing was changed.\n")) << run.out;
  EXPECT_FALSE(HasLine(run.out, "Updating")) << run.out;
  EXPECT_EQ(run.err, "kelvor-upgrade: cannot convert " + b.Root() + "data/users.dat: process " +
                         std::to_string(board.pid()) + " (sleep) holds it open; nothing was changed\n");
  EXPECT_EQ(Snapshot(b.Root()), before);
}

// One thing that would stop or spoil a run, made on a fresh board; the check names it, exits 1 (or 0 for a
// warning) and changes nothing.
struct Fault {
  std::string name, revision;
  bool asNobody;  // the board is given to nobody, who runs the check
  std::function<void(const Board&)> make;
  std::string expected;  // part of the finding line, "{root}" the installation root
  int exitCode = 1;
  std::string verdict = "A run would go through.";  // of the summary line, "{root}" the installation root
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

bool NobodyAvailable() { return ::geteuid() == 0 && ::getpwnam("nobody") != nullptr; }

void Chmod(const Board& b, const std::string& rel, mode_t mode) {
  ASSERT_EQ(::chmod((b / rel).c_str(), mode), 0) << rel;
}

// A journal naming a step of another kelvor.dat.
void StaleJournal(const Board& b) {
  StagedOp erase{};
  erase.kind = StagedOp::kErase;
  erase.path = b.Root() + "data/default.bak";
  const std::string journal = EncodeJournal({erase}, JournalIdentity{"1.12 A19", "1.12 A37", 1, 2});
  b.WriteText("kelvor.jnl", journal);
}

class CheckFinds : public ::testing::TestWithParam<Fault> {};

TEST_P(CheckFinds, TheCauseAndChangesNothing) {
  const Fault& f = GetParam();
  if (f.asNobody) {
    if (!NobodyAvailable()) GTEST_SKIP() << "needs root and the user nobody";
    ASSERT_FALSE(ProgramForOtherUsers().empty()) << "no copy of the program the user nobody may run";
  }
  Board b(f.revision);
  ASSERT_TRUE(b.Generated()) << b.GeneratorOutput();
  if (f.asNobody) {
    ASSERT_EQ(::chmod(b.Base().c_str(), 0755), 0);
    ASSERT_EQ(RunProcess({"chown", "-R", "nobody:", b.Root()}, b.Base(), 60).exitCode, 0);
  }
  ASSERT_NO_FATAL_FAILURE(f.make(b));
  const std::string expected = AtRoot(f.expected, b);
  const auto before = Snapshot(b.Root());

  const ProcessResult check = Upgrade(b, {"--check"}, f.asNobody);
  EXPECT_EQ(check.exitCode, f.exitCode) << check.out;
  EXPECT_TRUE(HasLine(check.out, "\n" + expected)) << "missing \"" << expected << "\" in:\n" << check.out;
  EXPECT_TRUE(HasLine(check.out, AtRoot(f.verdict, b))) << "no verdict \"" << f.verdict << "\" in:\n" << check.out;
  EXPECT_EQ(Snapshot(b.Root()), before) << "the check changed the installation";
  if (!f.asNobody) {
    std::string out;
    std::vector<std::string> refused;
    CheckInProcess(b.Root(), out, refused);
    EXPECT_TRUE(refused.empty()) << "the check tried: " << ::testing::PrintToString(refused);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CheckFinds,
    ::testing::Values(
        Fault{"PromptsMissingAtA40", "A40", false, [](const Board& b) { fs::remove(b / "data/prompts.dat"); },
              "ERROR: {root}data/prompts.dat is missing: a run would stop at v1.12 A40 with \"Copy prompts.dat", 1,
              "A run would stop at the step v1.12 A40 -> v1.12 A44 on {root}data/prompts.dat: correct the errors"},
        Fault{"UnreadableUsers", "A19", true,
              [](const Board& b) {
                ASSERT_EQ(::chown((b / "data/users.dat").c_str(), 0, 0), 0);
                Chmod(b, "data/users.dat", 0600);
              },
              "ERROR: {root}data/users.dat cannot be opened for reading and writing (Permission denied): the step "
              "v1.12 A19 -> v1.12 A37 would stop on it",
              1, "A run would stop at the step v1.12 A19 -> v1.12 A37 on {root}data/users.dat: correct the errors"},
        Fault{"BaseDirectoryNotWritableWithOldScanFile", "A19", true, [](const Board& b) { Chmod(b, "msgs", 0555); },
              "ERROR: {root}msgs/general.scn cannot be replaced: its directory {root}msgs cannot be written "
              "(Permission denied)",
              1,
              "A run would stop at the step v1.12 A19 -> v1.12 A37 on {root}msgs/general.newscn: correct the errors"},
        Fault{"MissingBaseDirectorySkipsItsScanFile", "A19", false, [](const Board& b) { fs::remove_all(b / "msgs"); },
              "WARNING: The directory {root}msgs of the base \"{root}msgs/general\" does not exist", 0},
        Fault{"BaseFileNameLeavingTheInstallation", "A19", false,
              [](const Board& b) {
                Bytes bases = b.Read("data/mbases.dat");
                ASSERT_GE(bases.size(), 640u * 2);
                const std::string name = "../../beside/outside";
                bases[640 + 116] = static_cast<uint8_t>(name.size());
                std::copy(name.begin(), name.end(), bases.begin() + 640 + 117);
                b.Write("data/mbases.dat", bases);
              },
              "ERROR: The message base \"Sysop Announcements\" names its files {root}msgs/../../beside/outside, "
              "outside the installation's directories: the step v1.12 A19 -> v1.12 A37 would stop on it",
              1, "A run would stop at the step v1.12 A19 -> v1.12 A37 on {root}msgs/../../beside/outside: correct"},
        Fault{"StaleJournal", "A37", false, StaleJournal,
              "WARNING: kelvor.jnl is a stale journal of the step v1.12 A19 -> v1.12 A37 that does not belong to this "
              "KELVOR.DAT (v1.12 A37)",
              0},
        Fault{
            "ThemeDirectoryBlockedByAFile", "A40", false,
            [](const Board& b) {
              fs::create_directories(b / "themes");
              b.WriteText("themes/amber", "in the way\n");
            },
            "ERROR: The directory {root}themes/amber cannot be created: the step v1.12 A40 -> v1.12 A44 would stop on "
            "it",
            1, "A run would stop at the step v1.12 A40 -> v1.12 A44 on {root}themes/amber: correct the errors"},
        Fault{"ThemeSourceMissing", "A40", false, [](const Board& b) { fs::remove_all(b / "text"); },
              "WARNING: The theme \"Default\": the directory \"{root}text/default/\" does not exist: a run prints "
              "\"Error "
              "copying files. You may need to restore backup\"",
              0},
        Fault{"UnknownRevision", "A37", false,
              [](const Board& b) {
                Bytes config = b.Read("kelvor.dat");
                config[8] = '8';  // "1.12 A38"
                b.Write("kelvor.dat", config);
              },
              "ERROR: KELVOR.DAT holds the revision \"1.12 A38\", which the updater does not know", 1,
              "A run would convert nothing"},
        Fault{"NoKelvorDat", "A37", false, [](const Board& b) { fs::remove(b / "kelvor.dat"); },
              "ERROR: KELVOR.DAT is not in this directory", 1, "A run would not start"}));

// Another run holding the installation's lock (here, this process): the check names it.
TEST(CheckFindsLock, AnotherRunAtWork) {
  Board b("A39");
  ASSERT_TRUE(b.Generated()) << b.GeneratorOutput();
  const auto before = Snapshot(b.Root());
  const int dir = ::open(b.Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  ASSERT_EQ(::flock(dir, LOCK_EX | LOCK_NB), 0);
  const ProcessResult held = Upgrade(b, {"--check"});
  const ProcessResult run = Upgrade(b);
  ::close(dir);
  EXPECT_EQ(held.exitCode, 1);
  EXPECT_TRUE(HasLine(held.out, "\nERROR: Another run of the updater (process " + std::to_string(::getpid()) +
                                    ") is working on this installation"))
      << held.out;
  // The refused run says so on stderr too, where stdout is redirected.
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(HasLine(run.out, "\nAnother run of the updater (process " + std::to_string(::getpid()) +
                                   ") is working on this installation; nothing was changed."))
      << run.out;
  EXPECT_EQ(run.err, "kelvor-upgrade: cannot lock " + b.Root().substr(0, b.Root().size() - 1) +
                         ": another run of the updater (process " + std::to_string(::getpid()) +
                         ") holds the lock; nothing was changed\n");
  EXPECT_EQ(Snapshot(b.Root()), before);
}

// A damaged kelvor.dat is refused on stderr too, where stdout is redirected.
TEST(Refusal, DamagedKelvorDatSaysSoOnStderr) {
  struct Case {
    std::function<void(Bytes&, const Board&)> damage;
    std::string line, err;  // "{root}" the installation root
  };
  const Case cases[] = {
      {[](Bytes& config, const Board&) { config.resize(340); },
       "KELVOR.DAT is too short (340 bytes, at least 341 needed): it is damaged, nothing was changed",
       "kelvor-upgrade: cannot read {root}kelvor.dat: it holds 340 bytes, too short for its header of 341; nothing "
       "was changed"},
      {[](Bytes& config, const Board& b) { PutStr(config.data() + ConfigHeader::kDataPath, 80, b.Root() + "data"); },
       "KELVOR.DAT names the data path \"{root}data\" without a trailing /: it is damaged, nothing was changed",
       "kelvor-upgrade: cannot take the data path from {root}kelvor.dat: it is damaged; nothing was changed"},
  };
  for (const Case& c : cases) {
    Board b("A37");
    ASSERT_TRUE(b.Generated()) << b.GeneratorOutput();
    Bytes config = b.Read("kelvor.dat");
    c.damage(config, b);
    b.Write("kelvor.dat", config);
    const auto before = Snapshot(b.Root());
    const ProcessResult run = Upgrade(b);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(HasLine(run.out, "\n" + AtRoot(c.line, b) + "\n")) << run.out;
    EXPECT_EQ(run.err, AtRoot(c.err, b) + "\n");
    EXPECT_EQ(Snapshot(b.Root()), before);
  }
}

}  // namespace
}  // namespace kelvor::test
