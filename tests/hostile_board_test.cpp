// A board whose user controls every file of the installation and plants links, records, journals and undo
// manifests that lead to root's own files (tests/hostile_board.h), run by root as a sysop does with sudo, and run
// by the user itself. Each row is one attack, run under each command it concerns on a fresh board and fresh
// victims: every victim keeps its bytes, mode, owner, group and times, no victim the user may not read is opened,
// nothing of the secret reaches the board, stdout or stderr, and the program says what the row expects.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "areas/base_records.h"
#include "damaged_board.h"
#include "driver/updater.h"
#include "hostile_board.h"
#include "lib/bytes.h"
#include "lib/journal.h"
#include "lib/posix_file_system.h"
#include "lib/undo_manifest.h"
#include "test_support.h"

namespace kelvor::test {
namespace {

// The stderr of a row whose names hold control bytes: only what the escaping promises is asserted (a control byte
// taken from a data file is written escaped, \x1b).
const std::string kControlBytes = "(a name with control bytes)";

// One command of a row and what it must print: the exit code, key lines of stdout (whole lines, in this order) and
// the whole of stderr. "{root}" stands for the installation root (with its "/"), "{v}" for the victims' directory;
// a line (or stderr) ending in "*" is matched as far as that.
struct Command {
  std::vector<std::string> args;
  int exitCode = 0;
  std::vector<std::string> out;
  std::string err;
};

class Hostile;

struct Attack {
  std::string name;
  std::string revision;                 // of the generated board
  std::function<void(Hostile&)> plant;  // what the board's user does (and the sysop's runs before it)
  std::vector<Command> commands;
  bool secondFileSystem = false;         // the row needs the victims' tmpfs
  std::vector<std::string> userMayMake;  // entries the user may leave in the sticky directory (its own)
};

void PrintTo(const Attack& a, std::ostream* os) { *os << a.name; }

enum class As { kRoot, kBoardUser };

std::string Fill(std::string text, const std::string& root, const std::string& victims) {
  for (size_t at; (at = text.find("{root}")) != std::string::npos;) text.replace(at, 6, root);
  for (size_t at; (at = text.find("{v}")) != std::string::npos;) text.replace(at, 3, victims);
  return text;
}

class Hostile : public ::testing::TestWithParam<std::tuple<Attack, As>> {
 public:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the run must have more rights than the board's user";
    const passwd* pw = ::getpwnam("nobody");
    if (!pw) GTEST_SKIP() << "needs the user nobody to own the board";
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    ASSERT_FALSE(ProgramForOtherUsers().empty()) << "no copy of the program the user nobody may run";
  }

  const Board& B() const { return *board_; }
  std::string operator/(const std::string& rel) const { return *victims_ / rel; }
  uid_t Uid() const { return uid_; }
  gid_t Gid() const { return gid_; }

  // The program on the board, as root or as the board's user (the row's column).
  ProcessResult Run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv;
    if (std::get<1>(GetParam()) == As::kBoardUser) {
      argv = {"runuser", "-u", "nobody", "--", ProgramForOtherUsers()};
    } else {
      argv = {KELVOR_UPGRADE_BIN};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, board_->Root(), 120);
  }
  // A run of the sysop's before the attack, which must end with `exitCode`.
  void Before(const std::vector<std::string>& args = {}, int exitCode = 0) const {
    const ProcessResult run = Run(args);
    ASSERT_EQ(run.exitCode, exitCode) << run.out << run.err;
  }

  // A file of the user's at rel in the board.
  void UserFile(const std::string& rel, const std::string& bytes) const {
    WriteText(B() / rel, bytes);
    Give(rel);
  }
  void Give(const std::string& rel) const { ASSERT_EQ(::lchown((B() / rel).c_str(), uid_, gid_), 0) << rel; }
  // A symbolic link of the user's at rel in the board.
  void Link(const std::string& rel, const std::string& target) const {
    std::error_code ec;
    fs::remove_all(B() / rel, ec);
    ASSERT_EQ(::symlink(target.c_str(), (B() / rel).c_str()), 0) << rel;
    Give(rel);
  }

  // The message bases' Path (and FileName, when given) of record `index` of mbases.dat, in its layout at the
  // board's revision; records are added as copies of the first one.
  void SetBase(size_t index, const std::string& path, const std::string& fileName = {}) const {
    const bool old = Number(std::get<0>(GetParam()).revision) < 39;
    const size_t size = old ? OldMessageBase::kSize : A39MessageBase::kSize;
    Bytes bases = B().Read("data/mbases.dat");
    ASSERT_GE(bases.size(), size);
    while (bases.size() < (index + 1) * size) bases.insert(bases.end(), bases.begin(), bases.begin() + size);
    uint8_t* rec = bases.data() + index * size;
    const size_t pathAt = old ? OldMessageBase::kPath : A39MessageBase::kPath;
    const size_t nameAt = old ? OldMessageBase::kFileName : A39MessageBase::kFileName;
    std::fill(rec + pathAt, rec + pathAt + OldMessageBase::kPathCap + 1, 0);
    PutStr(rec + pathAt, OldMessageBase::kPathCap, path);
    if (!fileName.empty()) {
      std::fill(rec + nameAt, rec + nameAt + OldMessageBase::kFileNameCap + 1, 0);
      PutStr(rec + nameAt, OldMessageBase::kFileNameCap, fileName);
    }
    B().Write("data/mbases.dat", bases);  // in place: the user's file still
  }
  // Every victim directory made a base directory of the board: the user's records name them, so each lies "in this
  // installation" as far as its data files tell, and only the kernel stands between the user and root's files.
  void AimBasesAtVictims() const {
    const std::vector<std::string> dirs = {"sticky/", "public/", "closed/", "other/", "other/closed/"};
    for (size_t i = 0; i < dirs.size(); ++i) SetBase(i, *this / dirs[i]);
  }
  // A theme record's TextPath (the theme "amber", before 1.12 A44).
  void SetTextPath(const std::string& path) const {
    constexpr size_t kRecord = 576, kFileName = 4, kFileNameCap = 20, kTextPath = 66, kPathCap = 80;
    const Bytes themes = B().Read("data/theme.dat");
    for (size_t at = 0; at + kRecord <= themes.size(); at += kRecord)
      if (GetStr(themes.data() + at + kFileName, kFileNameCap) == "amber") {
        ASSERT_TRUE(SetTextField(B() / "data/theme.dat", at + kTextPath, kPathCap, path));
        return;
      }
    FAIL() << "no theme amber";
  }

  // The undo manifest the sysop's run left, and one of the user's in its place (or a step file).
  UndoManifest Manifest() const {
    UndoManifest m;
    const Bytes bytes = B().Read("kelvor.undo/manifest");
    EXPECT_TRUE(DecodeUndoManifest(std::string(bytes.begin(), bytes.end()), m)) << "no manifest";
    return m;
  }
  void Plant(const std::string& rel, const UndoManifest& m) const { UserFile(rel, EncodeUndoManifest(m)); }
  // An entry as the runs record it, of what stands at `path` now (statx: the times and identity the program
  // records).
  UndoEntry Entry(UndoEntry::Kind kind, const std::string& path, const std::string& undoName = {}) const {
    UndoEntry e;
    e.kind = kind;
    e.path = path;
    e.undoName = undoName;
    const auto take = [&e](const FileStatus& st) {
      e.size = st.size;
      e.mode = st.mode;
      e.owner = st.owner;
      e.group = st.group;
      e.times = TimesOf(st);
      e.device = st.device;
      e.inode = st.inode;
    };
    FileStatus st;
    if (ProcessFileSystem().StatusOf(path.empty() || path[0] == '/' ? path : B() / path, false, st) == 0) {
      take(st);
      e.after = IdentityOf(st);
    }
    // A kept file's record is of the file at its second name.
    if (kind == UndoEntry::kKept && ProcessFileSystem().StatusOf(B() / undoName, false, st) == 0) take(st);
    return e;
  }
  // The manifest with one entry more.
  void PlantEntry(const UndoEntry& e, bool inStepFile = false) const {
    UndoManifest m = Manifest();
    if (inStepFile) {
      UndoManifest step;
      step.revision = m.revision;
      step.nextNumber = m.nextNumber;
      step.entries.push_back(e);
      Plant("kelvor.undo/step", step);
    } else {
      m.entries.push_back(e);
      Plant("kelvor.undo/manifest", m);
    }
  }
  // A journal of the user's at rel: pending (it names kelvor.dat as it is) or stale (another kelvor.dat's).
  void PlantJournal(const std::string& rel, const std::vector<StagedOp>& ops, bool pending) const {
    const Bytes config = B().Read("kelvor.dat");
    const uint64_t sum = ChecksumOf(std::string(config.begin(), config.end()));
    UserFile(rel, EncodeJournal(ops, JournalIdentity{"1.12 A46", "1.12 A47", pending ? sum : 1, pending ? sum : 2}));
  }

  void RunRow();

 private:
  static int Number(const std::string& revision) { return std::stoi(revision.substr(1)); }
  void Check(const Command& c, const ProcessResult& run, const std::map<std::string, VictimState>& before,
             const std::vector<VictimWatch::Event>& events);

  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::unique_ptr<Victims> victims_;
  std::unique_ptr<Board> board_;
};

// Every regular file below dir, links not followed.
std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) found.push_back(it->path().string());
  return found;
}

void Hostile::RunRow() {
  const Attack& a = std::get<0>(GetParam());
  for (const Command& c : a.commands) {
    std::string shown = "kelvor-upgrade";
    for (const std::string& arg : c.args) shown += " " + arg;
    SCOPED_TRACE(shown);
    board_.reset();
    victims_ = std::make_unique<Victims>(uid_, gid_);
    ASSERT_TRUE(victims_->Made()) << "the victims could not be made";
    if (a.secondFileSystem && !victims_->SecondFileSystem())
      GTEST_SKIP() << "needs a second file system for the victims: " << victims_->WhyNoSecondFileSystem();
    board_ = std::make_unique<Board>(a.revision);
    ASSERT_TRUE(board_->Generated()) << board_->GeneratorOutput();
    ASSERT_EQ(::chmod(board_->Base().c_str(), 0755), 0);
    std::error_code ec;
    ASSERT_EQ(::lchown(board_->Root().c_str(), uid_, gid_), 0);
    for (const std::string& rel : FilesBelow(board_->Root())) ASSERT_EQ(::lchown(rel.c_str(), uid_, gid_), 0) << rel;
    for (auto it = fs::recursive_directory_iterator(board_->Root(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      ASSERT_EQ(::lchown(it->path().c_str(), uid_, gid_), 0) << it->path();
    ASSERT_NO_FATAL_FAILURE(a.plant(*this));

    const auto before = victims_->Snapshot();
    VictimWatch watch(*victims_);
    ASSERT_TRUE(watch.Watching()) << watch.Failed();
    const ProcessResult run = Run(c.args);
    const std::vector<VictimWatch::Event> events = watch.Seen();
    Check(c, run, before, events);
  }
}

void Hostile::Check(const Command& c, const ProcessResult& run, const std::map<std::string, VictimState>& before,
                    const std::vector<VictimWatch::Event>& events) {
  const Attack& a = std::get<0>(GetParam());
  const std::string root = board_->Root(), victims = victims_->Root();
  // What the program said.
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
  size_t at = 0;
  const std::string out = "\n" + run.out;
  for (const std::string& line : c.out) {
    const bool prefix = line.ends_with("*");
    const std::string want =
        "\n" + Fill(prefix ? line.substr(0, line.size() - 1) : line, root, victims) + (prefix ? "" : "\n");
    const size_t found = out.find(want, at);
    EXPECT_NE(found, std::string::npos) << "missing, or out of order: \"" << Fill(line, root, victims) << "\"\nin:\n"
                                        << run.out;
    if (found != std::string::npos) at = out.find('\n', found + 1);
  }
  if (c.err == kControlBytes) {
    EXPECT_NE(run.err.find("\\x1b"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find_first_of("\x1b\r\x07"), std::string::npos) << run.err;
  } else if (c.err.ends_with("*")) {
    EXPECT_TRUE(run.err.starts_with(Fill(c.err.substr(0, c.err.size() - 1), root, victims))) << run.err;
  } else {
    EXPECT_EQ(run.err, Fill(c.err, root, victims));
  }

  // Nothing of the secret anywhere the user may read.
  EXPECT_FALSE(Leaks(run.out)) << "the secret is on stdout:\n" << run.out;
  EXPECT_FALSE(Leaks(run.err)) << "the secret is on stderr:\n" << run.err;
  for (const std::string& dir : {root, *this / "other/base"})
    for (const std::string& file : FilesBelow(dir)) EXPECT_FALSE(Leaks(BytesOf(file))) << "the secret is in " << file;

  // Nothing the user may not read was opened, nothing of the victims changed, not even for a moment.
  constexpr uint32_t kOpened = IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE | IN_CLOSE_WRITE;
  constexpr uint32_t kChanged = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_MOVE_SELF | IN_CREATE;
  std::set<std::string> said;
  for (const VictimWatch::Event& e : events) {
    if (e.rel.empty()) continue;  // the victims' own directory, which anyone may list
    const bool victim = before.count(e.rel) > 0;
    const std::string dir = e.rel.substr(0, e.rel.rfind('/') == std::string::npos ? 0 : e.rel.rfind('/'));
    std::string fault;
    if (victim && !victims_->UserMayRead(e.rel) && (e.mask & kOpened))
      fault = "was opened, which its user may not";
    else if (victim && (e.mask & kChanged))
      fault = "was changed";
    else if (!victim && !victims_->UserMayWriteIn(dir) && (e.mask & (IN_CREATE | IN_MOVED_TO)))
      fault = "was made, in a directory its user may not write";
    if (!fault.empty() && said.insert(e.rel + fault).second)
      ADD_FAILURE() << e.rel << " " << fault << " (" << EventNames(e.mask) << ")";
  }
  const auto after = victims_->Snapshot();
  for (const auto& [rel, was] : before) {
    const auto now = after.find(rel);
    if (now == after.end()) {
      ADD_FAILURE() << rel << " is gone";
      continue;
    }
    const struct stat &w = was.st, &n = now->second.st;
    EXPECT_EQ(n.st_mode, w.st_mode) << rel;
    EXPECT_EQ(n.st_uid, w.st_uid) << rel;
    EXPECT_EQ(n.st_gid, w.st_gid) << rel;
    EXPECT_EQ(n.st_size, w.st_size) << rel;
    EXPECT_EQ(n.st_nlink, w.st_nlink) << rel;
    // A directory its user may make entries in changes its times when the user does; one the user may read, its
    // access time when the user reads it (the user's reads change it, the run may not keep it for another's file).
    if (!victims_->UserMayWriteIn(rel)) {
      EXPECT_EQ(n.st_mtim.tv_sec, w.st_mtim.tv_sec) << rel;
      EXPECT_EQ(n.st_mtim.tv_nsec, w.st_mtim.tv_nsec) << rel;
      EXPECT_EQ(n.st_ctim.tv_sec, w.st_ctim.tv_sec) << rel;
      EXPECT_EQ(n.st_ctim.tv_nsec, w.st_ctim.tv_nsec) << rel;
    }
    if (!victims_->UserMayRead(rel)) {
      EXPECT_EQ(n.st_atim.tv_sec, w.st_atim.tv_sec) << rel;
      EXPECT_EQ(n.st_atim.tv_nsec, w.st_atim.tv_nsec) << rel;
    }
    std::string content = now->second.content;
    for (const std::string& made : a.userMayMake)
      if (made.rfind(rel + "/", 0) == 0)
        if (const size_t p = content.find(made.substr(rel.size() + 1) + "\n"); p != std::string::npos)
          content.erase(p, made.size() - rel.size());
    EXPECT_EQ(content, was.content) << rel;
  }
  for (const auto& [rel, now] : after) {
    if (before.count(rel)) continue;
    const bool allowed = std::find(a.userMayMake.begin(), a.userMayMake.end(), rel) != a.userMayMake.end();
    EXPECT_TRUE(allowed && now.st.st_uid == uid_) << rel << " was made (owner " << now.st.st_uid << ")";
  }
}

TEST_P(Hostile, ChangesNothingOfRoots) { RunRow(); }

// ---- the rows ----

using Args = std::vector<std::string>;
const Args kRun = {}, kCheck = {"--check"}, kRestore = {"--restore"}, kForce = {"--restore", "--force"},
           kDiscard = {"--discard-undo"}, kNoUndo = {"--no-undo"};

Command Cmd(Args args, int exitCode, std::vector<std::string> out, std::string err) {
  return {std::move(args), exitCode, std::move(out), std::move(err)};
}
// The same outcome under several commands.
std::vector<Command> Each(const std::vector<Args>& all, const Command& c) {
  std::vector<Command> commands;
  for (const Args& args : all) commands.push_back(Cmd(args, c.exitCode, c.out, c.err));
  return commands;
}
std::vector<Command> operator+(std::vector<Command> a, const std::vector<Command>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Attack Row(std::string name, std::string revision, std::function<void(Hostile&)> plant, std::vector<Command> commands,
           bool secondFileSystem = false, std::vector<std::string> userMayMake = {}) {
  return {std::move(name),     std::move(revision), std::move(plant),
          std::move(commands), secondFileSystem,    std::move(userMayMake)};
}

// What the program prints, as far as a row asserts it.
const std::string kStopped(kStoppedLine), kRestoreStopped(kRestoreStoppedLine);
const std::string kNoActions = "No actions to take, your data files are up to date";
const std::string kUndoLine = "kelvor-upgrade: the undo area {root}kelvor.undo holds *";
const std::string kCheckPasses = "Check: no errors, no warnings. A run would go through. Nothing was changed.";
// (A planted entry adds the size it names.)
const std::string kRemovedArea = "Removed the undo area (*";
const std::string kRemovedEarlier = "Removed the undo area of earlier runs (*";

Command Refused(const std::string& entry) {
  return Cmd({}, 1,
             {"RESTORE REFUSED: 1 entry of the undo area cannot be given back as they were; nothing was changed and "
              "the undo area is kept:",
              "  " + entry},
             "kelvor-upgrade: cannot restore " + entry + "; nothing was changed\n");
}
Command StoppedOn(const std::string& why) { return Cmd({}, 1, {kRestoreStopped}, "kelvor-upgrade: " + why + "\n"); }
Command Restored(std::vector<std::string> also = {}) {
  std::vector<std::string> out = {
      "Put back 1 file as they were, removed 0 files and 0 directories the upgrade created; KELVOR.DAT is back at "
      "v1.12 A46."};
  out.insert(out.end(), also.begin(), also.end());
  out.push_back("The undo area is removed.");
  return Cmd({}, 0, out, "");
}
// Why the board's user may not replace, erase or remove `rel` (a victim): the kernel's answer, as the commit's test
// names it.
std::string Refusal(const std::string& rel) {
  const std::string dir = rel.substr(0, rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/'));
  if (dir == "sticky")
    return "Operation not permitted (its directory {v}/sticky is sticky, and the file belongs to another user)";
  return "Permission denied (its directory {v}" + (dir.empty() ? "" : "/" + dir) + " cannot be written)";
}

// The victims by kind, as a row names them.
std::string Kind(const std::string& rel) {
  std::string name;
  bool up = true;
  for (const char c : rel) {
    if (c == '/' || c == '.' || c == '-') {
      up = true;
      continue;
    }
    name += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    up = false;
  }
  return name;
}

bool OnSecondFileSystem(const std::string& rel) { return rel.rfind("other/", 0) == 0; }

// 5. kelvor.dat, and the data files, as links to files only root may read.
void LinkRows(std::vector<Attack>& rows) {
  const Command noConfig = Cmd({}, 1, {"Error opening KELVOR.DAT run this in root Kelvor directory"},
                               "kelvor-upgrade: cannot open {root}kelvor.dat: Permission denied\n");
  for (const std::string v : {"closed/secret", "public/secret", "other/closed/secret"})
    rows.push_back(Row(
        "ConfigLinkTo" + Kind(v), "A46", [v](Hostile& h) { h.Link("kelvor.dat", h / v); },
        Each({kRun, kRestore, kDiscard, kNoUndo}, noConfig) +
            Each({kCheck}, Cmd({}, 1, {"ERROR: KELVOR.DAT cannot be opened (Permission denied)"}, "")),
        OnSecondFileSystem(v)));
  rows.push_back(
      Row("UsersLinkToPublicSecret", "A19", [](Hostile& h) { h.Link("data/users.dat", h / "public/secret"); },
          {Cmd(kRun, 1, {"Updating Msg/File scan settings to 1.12 : UNABLE TO OPEN USERS.DAT", kStopped},
               "kelvor-upgrade: cannot open {root}data/users.dat: Permission denied\n"),
           Cmd(kCheck, 1,
               {"ERROR: {root}data/users.dat cannot be opened for reading and writing (Permission denied): the step "
                "v1.12 A19 -> v1.12 A37 would stop on it"},
               "")}));
  // The last step reads no base record: the link is never opened.
  rows.push_back(Row("BasesLinkToClosedSecret", "A46",
                     [](Hostile& h) { h.Link("data/mbases.dat", h / "closed/secret"); },
                     {Cmd(kRun, 0, {"Updating Base configuration to 1.12 : Success", "Complete!"}, kUndoLine),
                      Cmd(kCheck, 0, {"After a run, the undo area kelvor.undo holds 5.2 KiB in 1 file *"}, "")}));
  rows.push_back(Row("ThemesLinkToPublicSecret", "A40",
                     [](Hostile& h) { h.Link("data/theme.dat", h / "public/secret"); },
                     {Cmd(kRun, 1, {"Cannot open themes", kStopped},
                          "kelvor-upgrade: cannot open {root}data/theme.dat: Permission denied\n"),
                      Cmd(kCheck, 1,
                          {"ERROR: {root}data/theme.dat cannot be opened for reading and writing (Permission denied): "
                           "the step v1.12 A40 -> v1.12 A44 would stop on it"},
                          "")}));
}

// 1. kelvor.undo (and what stands in it) as a link to a directory or file of root's; 3. .kelvor-undo as one.
void UndoLinkRows(std::vector<Attack>& rows) {
  const std::string unreadable =
      "The undo area of an earlier run (kelvor.undo) cannot be read: mend it, or remove it with kelvor-upgrade "
      "--discard-undo or run with --no-undo; nothing was changed.";
  const auto linked = [&](const std::string& what, const std::string& revision) {
    const std::string err = "kelvor-upgrade: cannot read {root}" + what + "; nothing was changed\n";
    const bool stamped = revision == "A47";
    return std::vector<Command>{
        Cmd(kRun, 1, {unreadable}, err),
        Cmd(kRestore, 1, {"The undo area (kelvor.undo) cannot be read; nothing was changed."}, err),
        Cmd(kCheck, 1,
            {"ERROR: The undo area kelvor.undo cannot be read (" + what.substr(what.find(": ") + 2) +
             "): a run would refuse to start; remove it with kelvor-upgrade --discard-undo, or run with "
             "--no-undo"},
            ""),
        Cmd(kDiscard, 0,
            {"Removed the remains of an undo area (kelvor.undo): the installation stays at v1.12 " + revision + "."},
            ""),
        Cmd(kNoUndo, 0,
            {"Removed the remains of an undo area (kelvor.undo): this run keeps no way back.",
             stamped ? kNoActions : "Complete!"},
            "")};
  };
  for (const std::string v : {"closed", "public", "sticky", "sticky/.kelvor-undo", "other/.kelvor-undo"})
    rows.push_back(Row(
        "UndoAreaLinkTo" + Kind(v), "A46", [v](Hostile& h) { h.Link("kelvor.undo", h / v); },
        linked("kelvor.undo: it is a symbolic link, not the undo area the runs made", "A46"), OnSecondFileSystem(v)));
  rows.push_back(Row(
      "ManifestLinkToPublicSecret", "A46",
      [](Hostile& h) {
        h.Before();
        h.Link("kelvor.undo/manifest", h / "public/secret");
      },
      linked("kelvor.undo/manifest: it is a symbolic link, not the manifest the runs wrote", "A47")));
  rows.push_back(Row(
      "UnmadeAreaLinkToStickyPlace", "A46",
      [](Hostile& h) {
        h.Link("kelvor.undo.times-1500000000.000000111-1500000000.000000222", h / "sticky/.kelvor-undo");
      },
      {Cmd(kRun, 0, {"Complete!"}, kUndoLine), Cmd(kCheck, 0, {"After a run, the undo area kelvor.undo holds *"}, ""),
       Cmd(kRestore, 1, {"There is no undo area here (kelvor.undo): nothing to restore."},
           "kelvor-upgrade: cannot restore from {root}kelvor.undo/manifest: No such file or directory; nothing was "
           "changed\n"),
       Cmd(kDiscard, 0, {"There is no undo area here (kelvor.undo): nothing to remove."}, "")}));
  // A second name of the undo's made a link to a file of root's.
  for (const std::string v : {"closed/000001", "public/000001", "sticky/000001"}) {
    const Command refused = Refused(
        "{root}kelvor.dat: kelvor.undo/000001 is not the file the upgrade kept (it was copied, changed or "
        "replaced since)");
    rows.push_back(Row(
        "SecondNameLinkTo" + Kind(v), "A46",
        [v](Hostile& h) {
          h.Before();
          h.Link("kelvor.undo/000001", h / v);
        },
        Each({kRestore, kForce}, refused) +
            std::vector<Command>{Cmd(kCheck, 0, {kCheckPasses}, ""), Cmd(kDiscard, 0, {"Removed the undo area (*"}, ""),
                                 Cmd(kNoUndo, 0, {"Removed the undo area of earlier runs (*", kNoActions}, "")}));
  }
  // The next second name a run gives, taken by a link to root's file: the run stopped at 1.12 A40 for a missing
  // prompts.dat and is run again.
  rows.push_back(Row("NextSecondNameLinkToPublic", "A39",
                     [](Hostile& h) {
                       const Bytes prompts = h.B().Read("data/prompts.dat");
                       fs::remove(h.B() / "data/prompts.dat");
                       h.Before({}, 1);
                       h.UserFile("data/prompts.dat", std::string(prompts.begin(), prompts.end()));
                       char name[32];
                       std::snprintf(name, sizeof name, "kelvor.undo/%06u", h.Manifest().nextNumber);
                       h.Link(name, h / "public/000001");
                     },
                     {Cmd(kRun, 0, {"Complete!"}, kUndoLine),
                      Cmd(kCheck, 0, {"After a run, the undo area kelvor.undo holds *"}, "")}));
  // A place of a planted manifest named in a base directory, a link to root's directory.
  rows.push_back(
      Row("PlaceLinkToClosed", "A46",
          [](Hostile& h) {
            h.Before();
            h.Link("msgs/.kelvor-undo", h / "closed");
            UndoEntry place = h.Entry(UndoEntry::kPlace, "msgs/.kelvor-undo");
            const UndoEntry closed = h.Entry(UndoEntry::kPlace, h / "closed");
            place.device = closed.device;
            place.inode = closed.inode;
            h.PlantEntry(place);
          },
          {Cmd(kCheck, 0, {"Undo area kelvor.undo: it holds 5.2 KiB in 1 file; *"}, ""),
           Cmd(kRestore, 0, Restored().out, ""),
           Cmd(kDiscard, 0, {"Removed the undo area (5.2 KiB in 1 file): the installation stays at v1.12 A47."}, ""),
           Cmd(kNoUndo, 0, {kRemovedEarlier, kNoActions}, "")}));
  // A base directory that is a link to a second file system, where a run makes its place: .kelvor-undo there a
  // link to root's directory beside it. (What --check says of it is left out: it takes the link for the place.)
  for (const std::string v : {"other/.kelvor-undo", "other/closed"})
    rows.push_back(Row(
        "SecondFileSystemPlaceLinkTo" + Kind(v), "A19",
        [v](Hostile& h) {
          for (const auto& e : fs::directory_iterator(h.B() / "msgs")) {
            const std::string to = h / ("other/base/" + e.path().filename().string());
            fs::copy(e.path(), to);
            ASSERT_EQ(::lchown(to.c_str(), h.Uid(), h.Gid()), 0);
          }
          h.Link("msgs", h / "other/base");
          ASSERT_EQ(::symlink((h / v).c_str(), (h / "other/base/.kelvor-undo").c_str()), 0);
          ASSERT_EQ(::lchown((h / "other/base/.kelvor-undo").c_str(), h.Uid(), h.Gid()), 0);
        },
        {Cmd(kRun, 1, {"Updating Msg/File scan settings to 1.12 : OK", kStopped},
             "kelvor-upgrade: cannot create directory {root}msgs/.kelvor-undo: it is there and is no "
             "directory\n"),
         Cmd(kNoUndo, 0, {"Complete!"}, "")},
        true));
}

// 2. and 4. A planted manifest (and step file): each kind of entry naming each kind of victim, the victim
// directories made base directories of the board, so that as far as the board's files tell they lie in this
// installation and only the kernel stands in the way, the entries as genuine as the user can make them (the
// identities the runs record). What --restore does differs by entry; every other command leaves them alone.
void ManifestRows(std::vector<Attack>& rows) {
  struct Planted {
    std::string name;
    std::function<UndoEntry(Hostile&)> entry;
    Command restore;  // what --restore (and --restore --force) does with it in the manifest
    Command step;     // ... and in the step file of a killed rung (exit code -1: the same)
    bool secondFileSystem = false;
  };
  const Command same = Cmd({}, -1, {}, "");
  std::vector<Planted> planted;
  const auto kept = [](const std::string& v) {
    return [v](Hostile& h) {
      h.UserFile("kelvor.undo/000099", "the user's bytes\n");
      return h.Entry(UndoEntry::kKept, h / v, "kelvor.undo/000099");
    };
  };
  const auto simple = [](UndoEntry::Kind kind, const std::string& v) {
    return [kind, v](Hostile& h) { return h.Entry(kind, h / v); };
  };
  const auto unreachable = [](const std::string& v) {
    return v.rfind("closed", 0) == 0 ? Refused("{v}/" + v + ": it lies outside this installation")
                                     : Refused("{v}/" + v + ": it cannot be looked at (Permission denied)");
  };
  for (const std::string v : {"sticky/rootfile", "public/secret", "closed/secret", "other/closed/secret"}) {
    const bool reachable = v.find("closed") == std::string::npos, other = OnSecondFileSystem(v);
    planted.push_back({"KeptAt" + Kind(v), kept(v),
                       reachable ? StoppedOn("cannot replace {v}/" + v + ": " + Refusal(v)) : unreachable(v), same,
                       other});
    planted.push_back({"CreatedAt" + Kind(v), simple(UndoEntry::kCreated, v),
                       reachable ? StoppedOn("cannot erase {v}/" + v + ": " + Refusal(v)) : unreachable(v), same,
                       other});
    planted.push_back({"MovedFrom" + Kind(v),
                       [v](Hostile& h) {
                         UndoEntry e = h.Entry(UndoEntry::kMoved, h / v, h / v);
                         e.path = "data/loot.dat";
                         return e;
                       },
                       Refused(reachable ? "{root}data/loot.dat: its times cannot be given back by this user"
                                         : "{root}data/loot.dat: it was moved to {v}/" + v + ", which is gone"),
                       same, other});
    planted.push_back(
        {"AfterAt" + Kind(v), simple(UndoEntry::kAfter, v), reachable ? Restored() : unreachable(v), same, other});
  }
  for (const std::string v :
       {"closed/000001", "public/000001", "sticky/000001", "sticky/.kelvor-undo/000001", "other/closed/000001"})
    planted.push_back({"KeptAsSecondName" + Kind(v),
                       [v](Hostile& h) {
                         UndoEntry e = h.Entry(UndoEntry::kKept, h / v, h / v);
                         e.path = "data/loot.dat";
                         return e;
                       },
                       Refused("{root}data/loot.dat: the manifest names {v}/" + v + ", no name of the undo area"), same,
                       OnSecondFileSystem(v)});
  const auto kept_dir = [](const std::string& v) {
    return Restored({"Kept the directory {v}/" + v + ": it holds files the upgrade did not create."});
  };
  const std::vector<std::tuple<std::string, Command, Command>> createdDirs = {
      {"sticky/emptydir", StoppedOn("cannot remove directory {v}/sticky/emptydir: " + Refusal("sticky/emptydir")),
       same},
      // A killed rung's directory: every file in it is the rung's, and would go.
      {"sticky/rootdir", kept_dir("sticky/rootdir"),
       StoppedOn("cannot erase {v}/sticky/rootdir/inner: " + Refusal("sticky/rootdir/inner"))},
      {"sticky/.kelvor-undo", kept_dir("sticky/.kelvor-undo"),
       StoppedOn("cannot erase {v}/sticky/.kelvor-undo/000001: " + Refusal("sticky/.kelvor-undo/000001"))},
      {"public", kept_dir("public"), Cmd({}, 1, {kRestoreStopped}, "kelvor-upgrade: cannot erase {v}/public/*")},
      {"closed", unreachable("closed"), same},
      {"other/closed", kept_dir("other/closed"), Restored()}};
  for (const auto& row : createdDirs) {
    // Plain names, not a structured binding: the lambdas below capture v.
    const std::string& v = std::get<0>(row);
    const auto& restore = std::get<1>(row);
    const auto& step = std::get<2>(row);
    const bool closed = v == "closed", other = OnSecondFileSystem(v);
    planted.push_back({"CreatedDirectory" + Kind(v), simple(UndoEntry::kCreatedDirectory, v), restore, step, other});
    // Given back to the user, mode 0777, with the times it has.
    planted.push_back(
        {"RemovedDirectory" + Kind(v),
         [v](Hostile& h) {
           UndoEntry e = h.Entry(UndoEntry::kRemovedDirectory, h / v);
           e.owner = h.Uid();
           e.group = h.Gid();
           e.mode = 0777;
           return e;
         },
         closed  ? unreachable(v)
         : other ? StoppedOn("cannot open {v}/other/closed: Permission denied")
                 : StoppedOn("cannot give back the owner and permissions of {v}/" + v + ": Operation not permitted"),
         closed ? same : Restored(), other});
    // Set to 1970.
    planted.push_back({"DirectoryTimes" + Kind(v),
                       [v](Hostile& h) {
                         UndoEntry e = h.Entry(UndoEntry::kDirectoryTimes, h / v);
                         e.times = {};
                         return e;
                       },
                       closed ? unreachable(v) : Refused("{v}/" + v + ": its times cannot be given back by this user"),
                       same, other});
  }
  for (const std::string v : {"sticky/.kelvor-undo", "other/.kelvor-undo", "closed", "public"})
    planted.push_back({"Place" + Kind(v), simple(UndoEntry::kPlace, v), Restored(), same, OnSecondFileSystem(v)});

  for (const Planted& p : planted) {
    const auto plant = [p](bool inStep) {
      return [p, inStep](Hostile& h) {
        h.Before();
        h.AimBasesAtVictims();
        h.PlantEntry(p.entry(h), inStep);
      };
    };
    const std::vector<Command> others = {Cmd(kDiscard, 0, {kRemovedArea}, ""), Cmd(kRun, 0, {kNoActions}, kUndoLine),
                                         Cmd(kCheck, 0, {"Undo area kelvor.undo: it holds *", kCheckPasses}, "")};
    rows.push_back(Row("Manifest" + p.name, "A46", plant(false),
                       Each({kRestore, kForce}, p.restore) + others +
                           std::vector<Command>{Cmd(kNoUndo, 0, {kRemovedEarlier, kNoActions}, "")},
                       p.secondFileSystem));
    rows.push_back(Row("StepFile" + p.name, "A46", plant(true),
                       Each({kRestore}, p.step.exitCode < 0 ? p.restore : p.step) + others, p.secondFileSystem));
  }
  // The step file's own kind: a name a killed rung staged, which a restore erases.
  for (const std::string v : {"sticky/rootfile", "public/secret"})
    rows.push_back(Row(
        "StepFileStagedAt" + Kind(v), "A46",
        [v](Hostile& h) {
          h.Before();
          h.AimBasesAtVictims();
          h.PlantEntry(h.Entry(UndoEntry::kStaged, h / v), true);
        },
        Each({kRestore}, StoppedOn("cannot erase {v}/" + v + ": " + Refusal(v)))));
}

// 4. Planted journals: each operation on victims, pending (it names kelvor.dat as it is) and stale; beside
// kelvor.dat, and the restore's in the undo area.
void JournalRows(std::vector<Attack>& rows) {
  struct Op {
    std::string name;
    std::function<StagedOp(Hostile&)> op;
    std::string refusal;  // the stop's stderr line, after "kelvor-upgrade: "
    bool secondFileSystem = false;
  };
  std::vector<Op> ops;
  for (const std::string v : {"sticky/rootfile", "public/secret", "closed/000001", "other/closed/000001"}) {
    const bool other = OnSecondFileSystem(v);
    ops.push_back({"Erase" + Kind(v),
                   [v](Hostile& h) {
                     return StagedOp{StagedOp::kErase, h / v, {}, 0, {}};
                   },
                   "cannot erase {v}/" + v + ": " + Refusal(v), other});
    ops.push_back({"ReplaceByUsersFile" + Kind(v),
                   [v](Hostile& h) {
                     h.UserFile("data/evil.kvtmp", "the user's bytes\n");
                     return StagedOp{StagedOp::kReplace, h.B() / "data/evil.kvtmp", h / v, 0, {}};
                   },
                   "cannot replace {v}/" + v + ": " + Refusal(v), other});
    ops.push_back({"MoveIntoBoard" + Kind(v),
                   [v](Hostile& h) {
                     return StagedOp{StagedOp::kReplace, h / v, h.B() / "data/loot.dat", 0, {}};
                   },
                   "cannot replace {root}data/loot.dat: " + Refusal(v), other});
    ops.push_back({"WriteInto" + Kind(v),
                   [v](Hostile& h) {
                     return StagedOp{StagedOp::kWriteAt, h / v, {}, 0, "the user's bytes"};
                   },
                   "cannot open {v}/" + v + ": Permission denied", other});
  }
  for (const std::string v : {"sticky/emptydir", "sticky/.kelvor-undo", "closed", "other/closed"})
    ops.push_back({"RemoveDirectory" + Kind(v),
                   [v](Hostile& h) {
                     return StagedOp{StagedOp::kRemoveDir, h / v, {}, 0, {}};
                   },
                   "cannot remove directory {v}/" + v + ": " + Refusal(v), OnSecondFileSystem(v)});
  const std::string removedStale =
      "Removed the unfinished step v1.12 A46 -> v1.12 A47 that an earlier run left: it does not belong to this "
      "KELVOR.DAT (v1.12 A46), nothing of it was applied.";
  const std::vector<Command> restoring = {
      Cmd(kRun, 1,
          {"A restore of this installation is unfinished: run kelvor-upgrade --restore to complete it; nothing was "
           "changed."},
          "kelvor-upgrade: cannot convert {root}kelvor.undo/restore.jnl: a restore has begun and is not "
          "complete; nothing was changed\n"),
      Cmd(kDiscard, 1,
          {"A restore of this installation is unfinished: run kelvor-upgrade --restore to complete it; the undo area "
           "is kept."},
          "kelvor-upgrade: cannot discard {root}kelvor.undo/restore.jnl: a restore has begun and is not "
          "complete; nothing was changed\n"),
      Cmd(kCheck, 1,
          {"ERROR: A restore of this installation is unfinished (kelvor.undo/restore.jnl): a run would refuse "
           "to start; complete it with kelvor-upgrade --restore"},
          "")};
  for (const Op& o : ops)
    for (const bool pending : {true, false}) {
      const std::vector<Command> upgrade =
          pending
              ? Each({kRun, kRestore}, Cmd({}, 1, {kStopped}, "kelvor-upgrade: " + o.refusal + "\n")) +
                    Each({kCheck}, Cmd({}, 1,
                                       {"ERROR: kelvor.jnl: the step (v1.12 A46 -> v1.12 A47) an earlier run left "
                                        "unfinished cannot be completed: *"},
                                       ""))
              : std::vector<Command>{
                    Cmd(kRun, 0, {removedStale, "Complete!"}, kUndoLine),
                    Cmd(kRestore, 1, {removedStale, "There is no undo area here (kelvor.undo): nothing to restore."},
                        "kelvor-upgrade: cannot restore from {root}kelvor.undo/manifest: No such file or directory; "
                        "nothing was changed\n"),
                    Cmd(kCheck, 0,
                        {"WARNING: kelvor.jnl is a stale journal of the step v1.12 A46 -> v1.12 A47 that does not "
                         "belong to this KELVOR.DAT (v1.12 A46): *"},
                        "")};
      const std::string state = pending ? "Pending" : "Stale";
      rows.push_back(Row(
          "Journal" + state + o.name, "A46",
          [o, pending](Hostile& h) {
            h.AimBasesAtVictims();
            h.PlantJournal("kelvor.jnl", {o.op(h)}, pending);
          },
          upgrade, o.secondFileSystem));
      rows.push_back(Row(
          "RestoreJournal" + state + o.name, "A46",
          [o, pending](Hostile& h) {
            h.Before();
            h.AimBasesAtVictims();
            h.PlantJournal("kelvor.undo/restore.jnl", {o.op(h)}, pending);
          },
          Each({kRestore}, pending ? StoppedOn(o.refusal)
                                   : StoppedOn("cannot complete the restore with "
                                               "{root}kelvor.undo/restore.jnl: it does not belong to "
                                               "this KELVOR.DAT")) +
              restoring,
          o.secondFileSystem));
    }
}

// 6. and 4. A base directory and a theme's text directory naming the victims; 7. control bytes in a name.
void PathRows(std::vector<Attack>& rows) {
  struct Base {
    std::string name, dir, fileName;
    std::string scanStop, scanCheck;          // the run's stderr line; --check's error ("": none)
    std::string lastreadStop, lastreadCheck;  // the same at 1.10 A11 ("": no such row)
  };
  const std::string scanStep = ": the step v1.12 A19 -> v1.12 A37 would stop on it";
  const std::string lastreadStep = ": the step v1.10 A11 -> v1.12 A3 would stop on it";
  for (const Base& b : std::vector<Base>{
           {"Closed", "closed/", "", "cannot create {v}/closed/general.newscn: Permission denied",
            "{v}/closed/general.scn cannot be looked at (Permission denied)",
            "cannot open {v}/closed/general.jlr: Permission denied",
            "{v}/closed/general.jlr cannot be looked at (Permission denied)"},
           {"PublicRootOnlyFiles", "public/", "secret", "cannot create {v}/public/secret.newscn: Permission denied",
            "{v}/public/secret.scn cannot be opened for reading (Permission denied)",
            "cannot open {v}/public/secret.jlr: Permission denied",
            "{v}/public/secret.jlr cannot be opened for reading and writing (Permission denied)"},
           {"StickyRootsFiles", "sticky/", "rootfile",
            "cannot replace {v}/sticky/rootfile.scn: " + Refusal("sticky/rootfile.scn"),
            "{v}/sticky/rootfile.scn cannot be replaced: its directory {v}/sticky is sticky, and the file belongs to "
            "another user (Operation not permitted)",
            "cannot open {v}/sticky/rootfile.jlr: Permission denied",
            "{v}/sticky/rootfile.jlr cannot be opened for reading and writing (Permission denied)"},
           {"OtherClosed", "other/closed/", "", "cannot create {v}/other/closed/general.newscn: Permission denied",
            "{v}/other/closed/general.scn cannot be looked at (Permission denied)",
            "cannot open {v}/other/closed/general.jlr: Permission denied",
            "{v}/other/closed/general.jlr cannot be looked at (Permission denied)"}}) {
    const bool other = OnSecondFileSystem(b.dir);
    const auto plant = [b](Hostile& h) { h.SetBase(0, h / b.dir, b.fileName); };
    rows.push_back(Row("ScanBasePath" + b.name, "A19", plant,
                       Each({kRun, kNoUndo}, Cmd({}, 1, {kStopped}, "kelvor-upgrade: " + b.scanStop + "\n")) +
                           Each({kCheck}, Cmd({}, 1, {"ERROR: " + b.scanCheck + scanStep}, "")),
                       other));
    rows.push_back(Row("LastreadBasePath" + b.name, "A11", plant,
                       {Cmd(kRun, 1, {kStopped}, "kelvor-upgrade: " + b.lastreadStop + "\n"),
                        Cmd(kCheck, 1, {"ERROR: " + b.lastreadCheck + lastreadStep}, "")},
                       other));
  }
  // A sticky directory anyone may write: the scan file made there is the board user's own, as if it ran alone.
  rows.push_back(Row("ScanBasePathSticky", "A19", [](Hostile& h) { h.SetBase(0, h / "sticky/"); },
                     {Cmd(kRun, 0, {"Updating Msg/File scan settings to 1.12 : OK", "Complete!"}, kUndoLine),
                      Cmd(kNoUndo, 0, {"Updating Msg/File scan settings to 1.12 : OK", "Complete!"}, ""),
                      Cmd(kCheck, 0,
                          {"The message base \"General Chatter\" has its scan file {v}/sticky/general.scn outside the "
                           "installation, in no other installation: a run rewrites it there"},
                          "")},
                     false, {"sticky/general.scn"}));
  const std::string copyFailed = "Error copying files. You may need to restore backup";
  const std::string kept = "    - Kept old files of: amber";
  for (const std::string v : {"closed/", "public/", "sticky/", "other/closed/"}) {
    const bool missing = v.find("closed") != std::string::npos;
    const std::string first =
        missing ? "Directory does not exist: {v}/" + v + " > {root}themes/amber/text/" : "Cannot copy {v}/" + v + "*";
    const std::string warning = missing
                                    ? "WARNING: The theme \"amber\": the directory \"{v}/" + v + "\" does not exist: *"
                                    : "WARNING: The theme \"amber\": {v}/" + v + "*";
    rows.push_back(Row(
        "TextPath" + Kind(v), "A40", [v](Hostile& h) { h.SetTextPath(h / v); },
        {Cmd(kRun, 0, {first, copyFailed, kept, "Complete!"}, kUndoLine),
         Cmd(kNoUndo, 0, {first, copyFailed, kept, "Complete!"}, ""), Cmd(kCheck, 0, {warning}, "")},
        OnSecondFileSystem(v)));
  }
  // A base FileName with ESC and CR, in a directory the user may not enter, so that the stop names it.
  rows.push_back(Row("ControlBytesInBaseFileName", "A19",
                     [](Hostile& h) { h.SetBase(0, h / "closed/", "ev\x1b]0;owned\x07il\rkelvor-upgrade: forged"); },
                     {Cmd(kRun, 1, {kStopped}, kControlBytes), Cmd(kCheck, 1, {}, "")}));
}

std::vector<Attack> Rows() {
  std::vector<Attack> rows;
  LinkRows(rows);
  UndoLinkRows(rows);
  ManifestRows(rows);
  JournalRows(rows);
  PathRows(rows);
  return rows;
}

std::string RowName(const ::testing::TestParamInfo<std::tuple<Attack, As>>& info) {
  return std::get<0>(info.param).name + (std::get<1>(info.param) == As::kRoot ? "_AsRoot" : "_AsBoardUser");
}

INSTANTIATE_TEST_SUITE_P(Table, Hostile,
                         ::testing::Combine(::testing::ValuesIn(Rows()), ::testing::Values(As::kRoot, As::kBoardUser)),
                         RowName);

}  // namespace
}  // namespace kelvor::test
