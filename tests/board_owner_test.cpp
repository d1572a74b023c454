// Boards as sysops run the updater on them: owned by the board's own user and converted by root (with sudo), or
// converted by that user, with a file the user may not open or with few descriptors left. Each case writes a tiny
// installation with the sample generator and runs kelvor-upgrade on it as a process.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "damaged_board.h"
#include "driver/updater.h"
#include "lib/bytes.h"

namespace kelvor::test {
namespace {

constexpr gid_t kOtherGroup = 4242;  // the group of the setgid root directory, no one's primary group

struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The user the board belongs to; false when the tests cannot act as it.
bool BoardUser(Owner& user) {
  if (::geteuid() != 0) return false;
  const passwd* pw = ::getpwnam("nobody");
  if (!pw) return false;
  user = {pw->pw_uid, pw->pw_gid};
  return true;
}

// Owner, group and mode (with the file type) of every entry below root, by path relative to it; links not followed.
std::map<std::string, struct stat> StatsOf(const std::string& root) {
  std::map<std::string, struct stat> stats;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0) stats[fs::relative(it->path(), root).string()] = st;
  }
  return stats;
}

// Gives the board (its root included) to the user, as `chown -R` does.
void GiveBoardTo(const Board& b, Owner user) {
  ASSERT_EQ(::chmod(b.Base().c_str(), 0755), 0);  // the temporary directory above it, for the user to reach the board
  ASSERT_EQ(::lchown(b.Root().c_str(), user.uid, user.gid), 0);
  for (const auto& [rel, st] : StatsOf(b.Root())) ASSERT_EQ(::lchown((b / rel).c_str(), user.uid, user.gid), 0) << rel;
}

void GiveFileToRoot(const Board& b, const std::string& rel, mode_t mode) {
  ASSERT_EQ(::chown((b / rel).c_str(), 0, 0), 0) << rel;
  ASSERT_EQ(::chmod((b / rel).c_str(), mode), 0) << rel;
}

// A test on a generated board given to the board's user; skipped where the machine does not allow that.
template <typename Base>
class OnBoardOf : public Base {
 protected:
  void SetUp() override {
    if (!BoardUser(user_)) GTEST_SKIP() << "needs root and the user nobody";
    ASSERT_FALSE(ProgramForOtherUsers().empty()) << "no copy of the program the user nobody may run";
  }
  void Generate(const std::string& revision) {
    board_.emplace(revision);
    ASSERT_TRUE(board_->Generated()) << board_->GeneratorOutput();
    GiveBoardTo(*board_, user_);
  }
  Owner user_;
  std::optional<Board> board_;
};
using BoardOwner = OnBoardOf<::testing::Test>;

std::string Revision(const Board& b) {
  const Bytes config = b.Read("kelvor.dat");
  return config.size() > 8 ? GetStr(config.data(), 8) : std::string();
}

ProcessResult RunAsBoardUser(const Board& b, const std::vector<std::string>& before = {}) {
  std::vector<std::string> argv = {"runuser", "-u", "nobody", "--"};
  argv.insert(argv.end(), before.begin(), before.end());
  argv.push_back(ProgramForOtherUsers());
  return RunProcess(argv, b.Root(), 60);
}

// The lines of out, in order, each as a whole line; "{root}" stands for the installation root.
void ExpectLinesInOrder(const std::string& out, const std::vector<std::string>& lines, const Board& b) {
  size_t at = 0;
  for (std::string line : lines) {
    if (const size_t p = line.find("{root}"); p != std::string::npos) line.replace(p, 6, b.Root());
    const size_t found = out.find("\n" + line + "\n", at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: \"" << line << "\"\nin:\n" << out;
    at = found + line.size() + 1;
  }
}

// A board owned by its user, some files of it mode 0600, its root directory setgid with a group of its own,
// converted from 1.10 A11 to the end by root: every file it replaced keeps its owner, group and mode, and every new
// file and directory (the .dfx indexes, the themes tree, the tool file moved to the root) takes the owner and group
// of the directory it was made in, a new directory in a setgid one its set-group-ID bit too.
TEST_F(BoardOwner, ConvertedByRootKeepsTheBoardsOwners) {
  ASSERT_NO_FATAL_FAILURE(Generate("A11"));
  const Board& b = *board_;
  ASSERT_EQ(::chown(b.Root().c_str(), user_.uid, kOtherGroup), 0);
  ASSERT_EQ(::chmod(b.Root().c_str(), 02775), 0);
  const std::vector<std::string> rewritten = {"data/users.dat",    "data/mbases.dat",  "data/fbases.dat",
                                              "data/groups_g.dat", "data/uploads.scn", "msgs/general.jlr",
                                              "msgs/general.scn",  "msgs/sysop.jlr"};
  for (const char* rel : {"kelvor.dat", "data/users.dat", "msgs/general.jlr", "msgs/general.scn", "data/uploads.scn"})
    ASSERT_EQ(::chmod((b / rel).c_str(), 0600), 0);
  ASSERT_EQ(::chmod((b / "data/groups_g.dat").c_str(), 0640), 0);
  const auto before = StatsOf(b.Root());

  const ProcessResult run = RunProcess({KELVOR_UPGRADE_BIN}, b.Root(), 60);
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("\nComplete!\n"), std::string::npos) << run.out;
  EXPECT_EQ(Revision(b), "1.12 A47");

  const auto after = StatsOf(b.Root());
  for (const std::string& rel : rewritten) {
    ASSERT_TRUE(after.count(rel)) << rel;
    EXPECT_NE(after.at(rel).st_ino, before.at(rel).st_ino) << rel << " was not replaced";
  }
  for (const auto& [rel, was] : before) {
    if (!after.count(rel)) continue;  // the old theme files, moved
    const struct stat& now = after.at(rel);
    EXPECT_EQ(now.st_uid, was.st_uid) << rel;
    EXPECT_EQ(now.st_gid, was.st_gid) << rel;
    EXPECT_EQ(now.st_mode, was.st_mode) << rel;
  }
  std::set<std::string> created;
  for (const auto& [rel, now] : after) {
    if (before.count(rel)) continue;
    // The undo area's second names are the old files themselves, with the owners they had.
    if (rel.rfind("kelvor.undo/", 0) == 0) continue;
    created.insert(rel);
    const std::string parentRel = fs::path(rel).parent_path().string();
    struct stat parent {};
    ASSERT_EQ(::stat((b / parentRel).c_str(), &parent), 0) << rel;
    EXPECT_EQ(now.st_uid, parent.st_uid) << rel;
    EXPECT_EQ(now.st_gid, parent.st_gid) << rel;
    if (S_ISDIR(now.st_mode)) {
      EXPECT_EQ(now.st_mode & S_ISGID, parent.st_mode & S_ISGID) << rel;
    }
  }
  for (const char* rel :
       {"data/uploads.dfx", "data/utilitie.dfx", "themes", "themes/default/text", "themes/default/text/logon.ans",
        "themes/default/prompts.txt", "themes/default/prompts.bak", "themes/amber/theme.ini", "Drix.ini"})
    EXPECT_TRUE(created.count(rel)) << rel << " was not created";
}

// A file of root's inside the user's board (a scan file, which the step only reads: the user may read it, not write
// it, and may replace it in its own directory) is replaced by root's run with root's owner, group and mode kept, and
// its new bytes are those a run gives on the board where the file is its user's.
TEST_F(BoardOwner, RootsFileInTheBoardKeepsItsOwner) {
  Board reference("A19");
  ASSERT_TRUE(reference.Generated()) << reference.GeneratorOutput();
  ASSERT_EQ(RunProcess({KELVOR_UPGRADE_BIN}, reference.Root(), 60).exitCode, 0);
  ASSERT_NO_FATAL_FAILURE(Generate("A19"));
  const Board& b = *board_;
  GiveFileToRoot(b, "msgs/general.scn", 0644);
  struct stat was {};
  ASSERT_EQ(::stat((b / "msgs/general.scn").c_str(), &was), 0);

  const ProcessResult run = RunProcess({KELVOR_UPGRADE_BIN}, b.Root(), 60);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  ExpectLinesInOrder(run.out, {"Updating Msg/File scan settings to 1.12 : OK", "Complete!"}, b);
  struct stat now {};
  ASSERT_EQ(::stat((b / "msgs/general.scn").c_str(), &now), 0);
  EXPECT_NE(now.st_ino, was.st_ino) << "not replaced";
  EXPECT_EQ(now.st_uid, 0u);
  EXPECT_EQ(now.st_gid, 0u);
  EXPECT_EQ(now.st_mode & 07777, 0644u);
  EXPECT_EQ(b.Read("msgs/general.scn"), reference.Read("msgs/general.scn"));
}

// Run by the board's user, the updater cannot give a replaced file another user's owner: the new file is the
// user's, the mode the old one's, and that is no failure.
TEST_F(BoardOwner, BoardUserCannotGiveRootsOwnerAndGoesOn) {
  ASSERT_NO_FATAL_FAILURE(Generate("A19"));
  const Board& b = *board_;
  GiveFileToRoot(b, "msgs/general.scn", 0644);  // the user may read it, not write it

  const ProcessResult run = RunAsBoardUser(b);
  ASSERT_EQ(run.exitCode, 0) << run.out;
  ExpectLinesInOrder(run.out, {"Updating Msg/File scan settings to 1.12 : OK", "Complete!"}, b);
  struct stat st {};
  ASSERT_EQ(::stat((b / "msgs/general.scn").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user_.uid);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(fs::file_size(b / "msgs/general.scn"), fs::file_size(b / "data/users.dat") / 1536 * 6);
}

// A file that is there but that the board's user may not open (root's, mode 0600) is not a missing one: the rung
// stops on it with its line and the stop line, and nothing of the rung is committed.
struct UnopenableCase {
  std::string name, revision, rel;
  std::vector<std::string> lines;  // before the stop line
};

void PrintTo(const UnopenableCase& c, std::ostream* os) { *os << c.name; }

using UnopenableFile = OnBoardOf<::testing::TestWithParam<UnopenableCase>>;

TEST_P(UnopenableFile, StopsTheRung) {
  const UnopenableCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Generate(c.revision));
  const Board& b = *board_;
  GiveFileToRoot(b, c.rel, 0600);
  const auto tree = TreeOf(b.Root());

  const ProcessResult run = RunAsBoardUser(b);
  EXPECT_EQ(run.exitCode, 1) << run.out;
  std::vector<std::string> lines = c.lines;
  lines.emplace_back(kStoppedLine);
  ExpectLinesInOrder(run.out, lines, b);
  EXPECT_EQ(run.out.find("Complete!"), std::string::npos) << run.out;
  // The stop names the file, the operation and the system's reason.
  EXPECT_EQ(run.err, "kelvor-upgrade: cannot open " + b.Root() + c.rel + ": Permission denied\n");
  EXPECT_TRUE(TreeOf(b.Root()) == tree) << "the installation changed";
}

const std::string kScanStart = "Updating Msg/File scan settings to 1.12 : ";
const std::string kLastreadStart = "Updating Lastread pointers: 1.10 -> 1.12 : ";
const std::string kGroupsStart = "Updating group data       : 1.10 -> 1.12 : ";
const std::string kIndexStart = "Creating filebase list indexes           : ";
const std::string kConfigStart = "- Updating Base configuration to 1.12 : ";

INSTANTIATE_TEST_SUITE_P(
    Table, UnopenableFile,
    ::testing::Values(
        UnopenableCase{"MessageBaseScanFile", "A19", "msgs/programm.scn", {kScanStart + "CANNOT OPEN OLD SCAN FILE"}},
        UnopenableCase{"FileBaseScanFile", "A19", "data/utilitie.scn", {kScanStart + "CANNOT OPEN OLD SCAN FILE"}},
        UnopenableCase{
            "LastreadFile", "A11", "msgs/programm.jlr", {kLastreadStart + "UNABLE TO OPEN {root}msgs/programm.jlr"}},
        UnopenableCase{"UsersForTheLookups", "A11", "data/users.dat", {kLastreadStart + "UNABLE TO OPEN USERS.DAT"}},
        UnopenableCase{"GroupFile",
                       "A11",
                       "data/groups_f.dat",
                       {kLastreadStart + "DONE", kGroupsStart + "UNABLE TO OPEN GROUPS_F.DAT"}},
        UnopenableCase{"GroupFileA46",
                       "A44",
                       "data/groups_g.dat",
                       {"- Updating group data                 : UNABLE TO OPEN GROUPS_G.DAT"}},
        UnopenableCase{"Listing",
                       "A11",
                       "data/utilitie.dir",
                       {kGroupsStart + "DONE", kIndexStart + "UNABLE TO OPEN UTILITIE.DIR"}},
        UnopenableCase{"FileBaseList",
                       "A11",
                       "data/fbases.dat",
                       {kGroupsStart + "DONE", kIndexStart + "UNABLE TO OPEN FBASES.DAT"}},
        UnopenableCase{"DefaultPrompts",
                       "A40",
                       "data/prompts.dat",
                       {"       - Updating theme prompts", "UNABLE TO UPDATE {root}themes/default/prompts.txt"}},
        // The first open of every step: a list the scan step reads, the record files of rungs 1.12 A37 and A39,
        // the theme records of rungs 1.12 A3 and A40.
        UnopenableCase{"UsersForTheScanFiles", "A19", "data/users.dat", {kScanStart + "UNABLE TO OPEN USERS.DAT"}},
        UnopenableCase{
            "MessageBasesForTheScanFiles", "A19", "data/mbases.dat", {kScanStart + "UNABLE TO OPEN MBASES.DAT"}},
        UnopenableCase{
            "FileBasesForTheScanFiles", "A19", "data/fbases.dat", {kScanStart + "UNABLE TO OPEN FBASES.DAT"}},
        UnopenableCase{"UsersA37",
                       "A37",
                       "data/users.dat",
                       {kConfigStart + "Success", "Updating User records to 1.12 : UNABLE TO OPEN USERS.DAT"}},
        UnopenableCase{"FileBasesA37",
                       "A37",
                       "data/fbases.dat",
                       {"Updating File Base records to 1.12 : UNABLE TO OPEN FBASES.DAT"}},
        UnopenableCase{"MessageBasesA37",
                       "A37",
                       "data/mbases.dat",
                       {"Updating Message Base records to 1.12 : UNABLE TO OPEN MBASES.DAT"}},
        UnopenableCase{
            "ServersA37", "A37", "data/servers.dat", {"Updating Server records to 1.12 : UNABLE TO OPEN DATA FILE"}},
        UnopenableCase{
            "EventsA37", "A37", "data/event.dat", {"Updating Event records to 1.12 : UNABLE TO OPEN DATA FILE"}},
        UnopenableCase{
            "UsersA39", "A39", "data/users.dat", {"Updating User records to 1.12 : UNABLE TO OPEN USERS.DAT"}},
        UnopenableCase{"ThemeRecordsA3",
                       "A3",
                       "data/theme.dat",
                       {"Updating Theme definitions: 1.10 -> 1.12 : Unable to open theme.dat"}},
        UnopenableCase{"ThemeRecordsA40", "A40", "data/theme.dat", {"Cannot open themes"}}),
    [](const ::testing::TestParamInfo<UnopenableCase>& info) { return info.param.name; });

// An immutable data file (chattr +i) cannot be opened for writing even by root: the scan step stops on it and
// names it, and no scan file is touched.
TEST(ImmutableFile, StopsTheScanStepNamingIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file immutable";
  Board b("A19");
  ASSERT_TRUE(b.Generated()) << b.GeneratorOutput();
  const std::string file = b / "data/mbases.dat";
  if (RunProcess({"chattr", "+i", file}, "/", 60).exitCode != 0)
    GTEST_SKIP() << "chattr +i is not available on the file system of " << file;
  const auto tree = TreeOf(b.Root());
  const ProcessResult run = RunProcess({KELVOR_UPGRADE_BIN}, b.Root(), 60);
  RunProcess({"chattr", "-i", file}, "/", 60);
  EXPECT_EQ(run.exitCode, 1) << run.out;
  ExpectLinesInOrder(run.out, {kScanStart + "UNABLE TO OPEN MBASES.DAT", std::string(kStoppedLine)}, b);
  EXPECT_EQ(run.out.find("Complete!"), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "kelvor-upgrade: cannot open " + file + ": Operation not permitted\n");
  EXPECT_TRUE(TreeOf(b.Root()) == tree) << "the installation changed";
}

// The scan settings under every limit of descriptors from too few to start up to enough: whatever open fails for
// want of one, the run either stops with the scan files as they were or gives them the settings an unlimited run
// gives; and under one of the limits it is the open of an old scan file that fails.
TEST(DescriptorLimit, ScanFilesAreConvertedOrKept) {
  const std::vector<std::string> scanFiles = {"msgs/general.scn", "msgs/programm.scn", "msgs/sysop.scn",
                                              "data/uploads.scn"};  // every user has an old record: no clock dates
  Board reference("A19");
  ASSERT_TRUE(reference.Generated()) << reference.GeneratorOutput();
  ASSERT_EQ(RunProcess({KELVOR_UPGRADE_BIN}, reference.Root(), 60).exitCode, 0);
  bool oldScanOpenFailed = false;
  for (int limit = 4; limit <= 16; ++limit) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    Board b("A19");
    ASSERT_TRUE(b.Generated()) << b.GeneratorOutput();
    const auto tree = TreeOf(b.Root());
    const ProcessResult run = RunProcess(
        {"sh", "-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\"", KELVOR_UPGRADE_BIN}, b.Root(), 60);
    if (run.out.find(kScanStart + "CANNOT OPEN OLD SCAN FILE\n") != std::string::npos) {
      oldScanOpenFailed = true;
      EXPECT_EQ(run.exitCode, 1) << run.out;
      ExpectLinesInOrder(run.out, {std::string(kStoppedLine)}, b);
    }
    if (Revision(b) == "1.12 A19") {
      EXPECT_TRUE(TreeOf(b.Root()) == tree) << run.out;
      continue;
    }
    for (const std::string& rel : scanFiles) EXPECT_EQ(b.Read(rel), reference.Read(rel)) << rel << "\n" << run.out;
  }
  EXPECT_TRUE(oldScanOpenFailed) << "no limit made the open of an old scan file fail";
}

}  // namespace
}  // namespace kelvor::test
