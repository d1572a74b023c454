// Whose rights a run uses, and what permissions its new entries get. Root converting a board of its unprivileged
// user (the sysop with sudo) acts on the file system as that user, so the board's own files (theme records, base
// records, symbolic links, journals) hand the user nothing the user could not read, and write nothing where the user
// could not write. And a run under any umask leaves every entry usable by the board's user or, on a group-run board,
// by its group. Each case runs the real binary on a generated board.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "areas/base_records.h"
#include "damaged_board.h"
#include "driver/updater.h"
#include "lib/bytes.h"
#include "lib/journal.h"
#include "lib/undo.h"
#include "test_support.h"

namespace kelvor::test {
namespace {

constexpr size_t kThemeRecord = 576;  // the theme record before 1.12 A44
constexpr size_t kThemeFileName = 4, kThemeFileNameCap = 20, kThemeTextPath = 66, kThemePathCap = 80;
const std::string kSecret = "ROOT-ONLY-4f1c9e: the bytes no board user may see";
const std::string kCopyFailed = "Error copying files. You may need to restore backup";

// A directory of root's outside every board, removed again; mode as given (0700: only root may enter it).
class RootDir {
 public:
  explicit RootDir(mode_t mode) {
    char templ[] = "/tmp/kvroot-XXXXXX";
    if (::mkdtemp(templ)) path_ = templ;
    ::chmod(path_.c_str(), mode);
  }
  ~RootDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  bool Empty() const { return fs::is_empty(path_); }

 private:
  std::string path_;
};

// Root and the user nobody: the user a board belongs to, run by root.
class AsRoot : public ::testing::Test {
 public:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the run must have more rights than the board's user";
    const passwd* pw = ::getpwnam("nobody");
    if (!pw) GTEST_SKIP() << "needs the user nobody to own the board";
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }
  // A generated board at `revision`, given (its root directory included) to uid:gid as `chown -R` does.
  const Board& Generate(const std::string& revision, uid_t uid, gid_t gid) {
    board_ = std::make_unique<Board>(revision);
    EXPECT_TRUE(board_->Generated()) << board_->GeneratorOutput();
    ::chmod(board_->Base().c_str(), 0755);  // for the user to reach the board
    std::error_code ec;
    EXPECT_EQ(::lchown(board_->Root().c_str(), uid, gid), 0) << board_->Root();
    for (auto it = fs::recursive_directory_iterator(board_->Root(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      EXPECT_EQ(::lchown(it->path().c_str(), uid, gid), 0) << it->path();
    return *board_;
  }
  // A symbolic link at rel in the board to target, owned by `owner`.
  void Link(const std::string& rel, const std::string& target, uid_t owner) {
    const std::string at = *board_ / rel;
    std::error_code ec;
    fs::remove(at, ec);
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
    ASSERT_EQ(::lchown(at.c_str(), owner, owner == 0 ? 0 : gid_), 0) << at;
  }
  // Every file of the board that holds the secret.
  std::vector<std::string> Leaks() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(board_->Root(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      const Bytes bytes = ReadFile(it->path().string());
      if (std::string(bytes.begin(), bytes.end()).find(kSecret) != std::string::npos) found.push_back(it->path());
    }
    return found;
  }
  ProcessResult Upgrade(std::vector<std::string> args = {}) const {
    args.insert(args.begin(), KELVOR_UPGRADE_BIN);
    return RunProcess(args, board_->Root(), 60);
  }

  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::unique_ptr<Board> board_;
};

// The offset of the theme record named `name` in theme.dat.
size_t ThemeRecordOf(const Board& b, const std::string& name) {
  const Bytes themes = b.Read("data/theme.dat");
  for (size_t at = 0; at + kThemeRecord <= themes.size(); at += kThemeRecord)
    if (GetStr(themes.data() + at + kThemeFileName, kThemeFileNameCap) == name) return at;
  ADD_FAILURE() << "no theme " << name;
  return 0;
}

void SetField(const Board& b, const std::string& rel, size_t at, size_t cap, const std::string& text) {
  ASSERT_TRUE(SetTextField(b / rel, at, cap, text)) << rel;  // in place: the owner stays
}

bool HasLine(const std::string& out, const std::string& line) {
  return out.find("\n" + line + "\n") != std::string::npos;
}

// Each kind of source the theme step copies, made to lead to a file only root may read (in a directory of root's):
// by a link of the board user's, or by the board user's theme record naming root's directory. The copy is refused
// as one the run cannot open (or a directory it cannot find), as in a run by the user, the theme keeps its old
// files, the ladder still climbs, and no file of the board holds a byte of the secret.
struct LeakCase {
  std::string name;
  std::function<void(AsRoot&, const Board&, const RootDir&)> lead;
  std::string failure;  // the line that names the file, "{root}" for the installation root; empty: none
};

void PrintTo(const LeakCase& c, std::ostream* os) { *os << c.name; }

class RootOnlySource : public AsRoot, public ::testing::WithParamInterface<LeakCase> {
 public:
  void Lead(const LeakCase& c, const RootDir& secret) { c.lead(*this, *board_, secret); }
};

TEST_P(RootOnlySource, LeaksNothing) {
  const LeakCase& c = GetParam();
  const Board& b = Generate("A40", uid_, gid_);
  RootDir secret(0700);
  WriteText(secret / "secret.txt", kSecret);
  ASSERT_EQ(::chmod((secret / "secret.txt").c_str(), 0600), 0);
  ASSERT_NO_FATAL_FAILURE(Lead(c, secret));

  const ProcessResult run = Upgrade();
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_TRUE(HasLine(run.out, "Complete!")) << run.out;
  EXPECT_TRUE(HasLine(run.out, kCopyFailed)) << run.out;
  if (!c.failure.empty()) {
    std::string line = c.failure;
    for (size_t at; (at = line.find("{root}")) != std::string::npos;) line.replace(at, 6, b.Root());
    EXPECT_TRUE(HasLine(run.out, line)) << run.out;
  }
  EXPECT_TRUE(HasLine(run.out, "    - Kept old files of: amber")) << run.out;
  EXPECT_EQ(Leaks(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Table, RootOnlySource,
    ::testing::Values(LeakCase{"TextFileLink",
                               [](AsRoot& t, const Board&, const RootDir& s) {
                                 t.Link("text/amber/leak.ans", s / "secret.txt", t.uid_);
                               },
                               "Cannot copy {root}text/amber/leak.ans"},
                      LeakCase{"MenuFileLink",
                               [](AsRoot& t, const Board&, const RootDir& s) {
                                 t.Link("menus/amber/leak.mnu", s / "secret.txt", t.uid_);
                               },
                               "Cannot copy {root}menus/amber/leak.mnu"},
                      LeakCase{"ScriptFileLink",
                               [](AsRoot& t, const Board&, const RootDir& s) {
                                 t.Link("scripts/amber/leak.mps", s / "secret.txt", t.uid_);
                               },
                               "Cannot copy {root}scripts/amber/leak.mps"},
                      LeakCase{"PromptTextLink",
                               [](AsRoot& t, const Board&, const RootDir& s) {
                                 t.Link("data/amber.txt", s / "secret.txt", t.uid_);
                               },
                               ""},
                      // A link of the user's to root's directory on the way to the file, not at it.
                      LeakCase{"TextDirectoryLink",
                               [](AsRoot& t, const Board& b, const RootDir& s) {
                                 fs::remove_all(b / "text/amber");
                                 t.Link("text/amber", s.Path(), t.uid_);
                               },
                               "Directory does not exist: {root}text/amber/ > {root}themes/amber/text/"},
                      // A relative link of root's to a link of the user's, which leads to root's file.
                      LeakCase{"RootsLinkToAUsersLink",
                               [](AsRoot& t, const Board&, const RootDir& s) {
                                 t.Link("data/hop", s / "secret.txt", t.uid_);
                                 t.Link("text/amber/leak.ans", "../../data/./hop", 0);
                               },
                               "Cannot copy {root}text/amber/leak.ans"},
                      // No link at all: the theme record, the user's file, names root's directory.
                      LeakCase{"TextPathNamesRootsDirectory",
                               [](AsRoot&, const Board& b, const RootDir& s) {
                                 SetField(b, "data/theme.dat", ThemeRecordOf(b, "amber") + kThemeTextPath,
                                          kThemePathCap, s.Path() + "/");
                               },
                               ""}),
    [](const ::testing::TestParamInfo<LeakCase>& info) { return info.param.name; });

// A link of root's (the sysop's own) is followed as before, to a file the user may open: its file is copied, and
// the copy is the board user's.
TEST_F(AsRoot, LinkOfRootsIsFollowed) {
  const Board& b = Generate("A40", uid_, gid_);
  RootDir shared(0755);
  WriteText(shared / "shared.ans", "a screen the sysop shares\n");
  ASSERT_EQ(::chown((shared / "shared.ans").c_str(), uid_, gid_), 0);
  ASSERT_NO_FATAL_FAILURE(Link("text/amber/shared.ans", shared / "shared.ans", 0));

  const ProcessResult run = Upgrade();
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_FALSE(HasLine(run.out, kCopyFailed)) << run.out;
  EXPECT_EQ(ReadText(b / "themes/amber/text/shared.ans"), "a screen the sysop shares\n");
  struct stat st {};
  ASSERT_EQ(::lstat((b / "themes/amber/text/shared.ans").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, uid_);
}

// The board user's `themes` made a link to a directory of root's: the theme step cannot make the tree there, as in
// a run by the user, and ends the run with nothing committed and one stderr line naming the directory; root's
// directory stays empty.
TEST_F(AsRoot, ThemesLinkToRootsDirectoryIsRefused) {
  const Board& b = Generate("A40", uid_, gid_);
  RootDir target(0755);
  ASSERT_NO_FATAL_FAILURE(Link("themes", target.Path(), uid_));
  const auto tree = TreeOf(b.Root());

  const ProcessResult run = Upgrade();
  EXPECT_EQ(run.exitCode, 1) << run.out;
  EXPECT_TRUE(HasLine(run.out, "Unable to create directory structure at: " + b.Root() + "themes/default/")) << run.out;
  EXPECT_EQ(run.err, "kelvor-upgrade: cannot create directory " + b.Root() + "themes/default/: Permission denied\n");
  EXPECT_TRUE(target.Empty());
  EXPECT_TRUE(TreeOf(b.Root()) == tree) << "the installation changed";
}

// A message base whose Path (in the user's mbases.dat) names a directory of root's gets no new scan file there; the
// step goes on as for a base whose directory is missing.
TEST_F(AsRoot, NoScanFileInRootsDirectory) {
  const Board& b = Generate("A19", uid_, gid_);
  RootDir target(0755);
  SetField(b, "data/mbases.dat", OldMessageBase::kPath, OldMessageBase::kPathCap, target.Path() + "/");

  const ProcessResult run = Upgrade();
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("CANNOT CREATE NEW SCAN FILE"), std::string::npos) << run.out;
  EXPECT_TRUE(target.Empty());
}

// An installation directory of root's holding the directories of a user (root keeps the board, the user owns its
// data, message bases and themes): the run acts as that user, so it stops where a run by the user would, on the
// first entry it must make in root's directory (the undo area). Where the directories belong to two users, it
// refuses before anything is written, naming both.
TEST_F(AsRoot, BoardInADirectoryOfRootsIsTheUsersWhoseDirectoriesItHolds) {
  const passwd* second = ::getpwnam("daemon");
  if (!second) GTEST_SKIP() << "needs the user daemon to own a second directory";
  for (const bool twoUsers : {false, true}) {
    SCOPED_TRACE(twoUsers ? "two users" : "one user");
    const Board& b = Generate("A11", uid_, gid_);
    ASSERT_EQ(::chown(b.Root().c_str(), 0, 0), 0);
    if (twoUsers) {
      ASSERT_EQ(::chown((b / "msgs").c_str(), second->pw_uid, second->pw_gid), 0);
    }
    const auto tree = TreeOf(b.Root());
    const ProcessResult run = Upgrade();
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    if (twoUsers) {
      const std::string names =
          "nobody (uid " + std::to_string(uid_) + ") and daemon (uid " + std::to_string(second->pw_uid) + ")";
      EXPECT_TRUE(HasLine(run.out, "The installation's directories belong to more than one user (" + names +
                                       "): run the updater as the board's user; nothing was changed."))
          << run.out;
      EXPECT_EQ(run.err, "kelvor-upgrade: cannot act as the board's user in " +
                             b.Root().substr(0, b.Root().size() - 1) + ": its directories belong to " + names +
                             "; nothing was changed\n");
    } else {
      EXPECT_EQ(
          run.err.rfind("kelvor-upgrade: cannot create directory " + b.Root() + "kelvor.undo: Permission denied", 0),
          0u)
          << run.err;
    }
    EXPECT_TRUE(TreeOf(b.Root()) == tree) << "the installation changed";
  }
}

// The entries (by path from the root) that the user, with the group, cannot use: a directory it may not list,
// enter and write, a file it may not read and write.
std::set<std::string> Unusable(const Board& b, const std::string& group) {
  const ProcessResult found = RunProcess(
      {"runuser", "-u",        "nobody", "-g", group,       "--", "find", ".",           "(", "-type", "d",     "(",
       "!",       "-readable", "-o",     "!",  "-writable", "-o", "!",    "-executable", ")", ")",     "-o",    "(",
       "-type",   "f",         "(",      "!",  "-readable", "-o", "!",    "-writable",   ")", ")",     "-print"},
      b.Root(), 60);
  EXPECT_EQ(found.err, "");
  std::set<std::string> paths;
  for (size_t at = 0; at < found.out.size();) {
    const size_t end = found.out.find('\n', at);
    paths.insert(found.out.substr(at, end - at));
    at = end == std::string::npos ? found.out.size() : end + 1;
  }
  return paths;
}

// A board of its user and a group-run one (root's, the group may read and write everything, set-group-ID
// directories), converted by root from 1.10 A11 under umask 077 and 022: no entry the user (with the group) could
// use before is unusable afterwards, and every new one is usable; on the group-run board a new directory has its
// parent's mode and a new file the read and write bits of its directory.
struct UmaskCase {
  std::string name;
  bool groupRun;
  const char* umask;
};

void PrintTo(const UmaskCase& c, std::ostream* os) { *os << c.name; }

class Umask : public AsRoot, public ::testing::WithParamInterface<UmaskCase> {};

TEST_P(Umask, LeavesEveryEntryUsable) {
  const UmaskCase& c = GetParam();
  const std::string group = c.groupRun ? "users" : "nogroup";
  const passwd* pw = ::getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  struct group* gr = ::getgrnam(group.c_str());
  if (!gr) GTEST_SKIP() << "needs the group " << group;
  const Board& b = Generate("A11", c.groupRun ? 0 : uid_, gr->gr_gid);
  if (c.groupRun) {
    std::error_code ec;
    ::chmod(b.Root().c_str(), 02775);
    for (auto it = fs::recursive_directory_iterator(b.Root(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
      ::chmod(it->path().c_str(), S_ISDIR(st.st_mode) ? (st.st_mode & 07777) | 02070 : (st.st_mode & 07777) | 0060);
    }
  }
  const std::set<std::string> before = Unusable(b, group);

  const ProcessResult run =
      RunProcess({"sh", "-c", std::string("umask ") + c.umask + " && exec \"$0\"", KELVOR_UPGRADE_BIN}, b.Root(), 60);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  for (const std::string& rel : Unusable(b, group)) EXPECT_TRUE(before.count(rel)) << rel << " is no longer usable";
  if (c.groupRun) {
    for (const char* rel : {"themes", "themes/amber", "themes/amber/text", "themes/amber/theme.ini",
                            "themes/amber/prompts.txt", "data/uploads.dfx"}) {
      struct stat st {
      }, parent{};
      ASSERT_EQ(::stat((b / rel).c_str(), &st), 0) << rel;
      ASSERT_EQ(::stat((b / fs::path(rel).parent_path().string()).c_str(), &parent), 0) << rel;
      ASSERT_EQ(parent.st_mode & 02070, 02070u) << rel;
      EXPECT_EQ(st.st_mode & 07777, parent.st_mode & (S_ISDIR(st.st_mode) ? 02777u : 0666u)) << rel;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Umask,
                         ::testing::Values(UmaskCase{"UsersBoardUmask077", false, "077"},
                                           UmaskCase{"UsersBoardUmask022", false, "022"},
                                           UmaskCase{"GroupRunBoardUmask077", true, "077"},
                                           UmaskCase{"GroupRunBoardUmask022", true, "022"}),
                         [](const ::testing::TestParamInfo<UmaskCase>& info) { return info.param.name; });

// A journal beside kelvor.dat is a file of the board's user, who can write one whose identity matches kelvor.dat.
// Root completing it changes only what that user could: an erase in a directory of root's is refused before any
// of the journal is applied, one in the board goes through.
TEST_F(AsRoot, JournalOfTheBoardsUserChangesOnlyWhatTheUserCould) {
  for (const bool inRootsDirectory : {true, false}) {
    SCOPED_TRACE(inRootsDirectory ? "erase in a directory of root's" : "erase in the board");
    RootDir roots(0755);
    const Board& b = Generate("A46", uid_, gid_);
    const std::string victim = inRootsDirectory ? roots / "victim" : b / "data/left.tmp";
    WriteText(victim, "kept");
    if (!inRootsDirectory) {
      ASSERT_EQ(::lchown(victim.c_str(), uid_, gid_), 0);
    }
    const Bytes config = b.Read("kelvor.dat");
    const uint64_t sum = ChecksumOf(std::string(config.begin(), config.end()));
    WriteText(b / "kelvor.jnl", EncodeJournal({{StagedOp::kErase, victim, {}, 0, {}}},
                                              JournalIdentity{"1.12 A46", "1.12 A47", sum, sum}));
    ASSERT_EQ(::lchown((b / "kelvor.jnl").c_str(), uid_, gid_), 0);

    const ProcessResult run = Upgrade();
    if (inRootsDirectory) {
      EXPECT_EQ(run.exitCode, 1) << run.out;
      EXPECT_TRUE(HasLine(run.out, std::string(kStoppedLine))) << run.out;
      EXPECT_EQ(run.err, "kelvor-upgrade: cannot erase " + victim + ": Permission denied (its directory " +
                             roots.Path() + " cannot be written)\n");
      EXPECT_TRUE(fs::exists(victim)) << "root erased a file of its own on the strength of the user's journal";
      EXPECT_TRUE(fs::exists(b / "kelvor.jnl"));
    } else {
      EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
      EXPECT_TRUE(HasLine(run.out, "Completed the step that an earlier run left unfinished.")) << run.out;
      EXPECT_FALSE(fs::exists(victim));
    }
  }
}

// The undo's manifest is a file of the board's user too. Root restoring the board does of it only what that user
// could: an erase the user wrote into it, of a file in a directory of root's inside the board, stops the restore
// before anything is put back; one of the user's own file goes through with the rest.
TEST_F(AsRoot, UndoOfTheBoardsUserChangesOnlyWhatTheUserCould) {
  for (const bool inRootsDirectory : {true, false}) {
    SCOPED_TRACE(inRootsDirectory ? "erase in a directory of root's" : "erase in the board");
    const Board& b = Generate("A46", uid_, gid_);
    ASSERT_EQ(Upgrade().exitCode, 0);
    const std::string victim = inRootsDirectory ? b / "data/roots/victim" : b / "data/left.tmp";
    if (inRootsDirectory) {
      ASSERT_TRUE(fs::create_directory(b / "data/roots"));
    }
    WriteText(victim, "kept");
    if (!inRootsDirectory) {
      ASSERT_EQ(::lchown(victim.c_str(), uid_, gid_), 0);
    }
    UndoManifest manifest;
    const Bytes bytes = b.Read("kelvor.undo/manifest");
    ASSERT_TRUE(DecodeUndoManifest(std::string(bytes.begin(), bytes.end()), manifest));
    UndoEntry created;
    created.kind = UndoEntry::kCreated;
    created.path = victim;
    // As the runs record it, with the file the commit left there: the user may look at it.
    struct stat st {};
    ASSERT_EQ(::lstat(victim.c_str(), &st), 0);
    created.after = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec};
    manifest.entries.push_back(created);
    WriteText(b / "kelvor.undo/manifest", EncodeUndoManifest(manifest));

    const ProcessResult restore = Upgrade({"--restore"});
    if (inRootsDirectory) {
      EXPECT_EQ(restore.exitCode, 1) << restore.out;
      EXPECT_EQ(restore.out,
                "RESTORE STOPPED: nothing of the restore was applied and the undo area is kept. Fix what the error "
                "names and run kelvor-upgrade --restore again.\n");
      EXPECT_EQ(restore.err, "kelvor-upgrade: cannot erase " + victim + ": Permission denied (its directory " +
                                 b.Root() + "data/roots cannot be written)\n");
      EXPECT_TRUE(fs::exists(victim)) << "root erased a file of its own on the strength of the user's manifest";
      EXPECT_EQ(b.Read("kelvor.dat").size(), 8192u) << "something of the restore was applied";
    } else {
      EXPECT_EQ(restore.exitCode, 0) << restore.out << restore.err;
      EXPECT_FALSE(fs::exists(victim));
      EXPECT_FALSE(fs::exists(b / "kelvor.undo"));
    }
  }
}

}  // namespace
}  // namespace kelvor::test
