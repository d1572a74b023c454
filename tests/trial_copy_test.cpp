// A copy of a board made with cp -a for a trial run, its SystemPath and DataPath corrected: the message bases in
// mbases.dat and the themes in theme.dat still name the live board. The run and --check in the copy refuse, naming
// the live board, and leave both boards exactly as they were. Files outside every installation are the board's own:
// the check lists them and the run converts them there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "damaged_board.h"
#include "lib/bytes.h"
#include "test_support.h"

namespace kelvor::test {
namespace {

// Names, kinds, bytes, modes and change times of a tree: a run that leaves it alone leaves all of them.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> snap = TreeOf(root);
  for (auto& [rel, what] : snap) {
    struct stat st {};
    if (::lstat((root + "/" + rel).c_str(), &st) == 0)
      what += " " + std::to_string(st.st_mode) + " c" + std::to_string(st.st_ctim.tv_sec) + "." +
              std::to_string(st.st_ctim.tv_nsec);
  }
  return snap;
}

// Sets the Str[cap] at offset of record `index` of a record file.
void SetText(const std::string& path, size_t recordSize, size_t index, size_t offset, size_t cap,
             const std::string& text) {
  ASSERT_TRUE(SetTextField(path, index * recordSize + offset, cap, text)) << path;
}

ProcessResult Upgrade(const std::string& root, std::vector<std::string> args = {}) {
  args.insert(args.begin(), KELVOR_UPGRADE_BIN);
  return RunProcess(args, root, 30);
}

bool Has(const std::string& out, const std::string& part) { return out.find(part) != std::string::npos; }

// The revision of the board copied, and the file of the live board the run in the copy names first.
struct TrialCase {
  std::string name, revision;
  std::string firstFile;  // relative to the live root
  std::string owner, what, list;
  bool correctDataPath = true;  // false: only SystemPath is corrected, DataPath still names the live board's
};

void PrintTo(const TrialCase& c, std::ostream* os) { *os << c.name; }

class TrialCopy : public ::testing::TestWithParam<TrialCase> {};

TEST_P(TrialCopy, IsRefusedAndTheLiveBoardStaysAsItWas) {
  const TrialCase& c = GetParam();
  Board live(c.revision);
  ASSERT_TRUE(live.Generated()) << live.GeneratorOutput();
  const std::string trial = live.Base() + "/trial/";
  ASSERT_EQ(RunProcess({"cp", "-a", live.Root(), trial}, live.Base(), 60).exitCode, 0);
  SetText(trial + "kelvor.dat", 341, 0, 17, 80, trial);
  if (c.correctDataPath) SetText(trial + "kelvor.dat", 341, 0, 98, 80, trial + "data/");
  const auto liveBefore = Snapshot(live.Root());
  const auto trialBefore = Snapshot(trial);

  const std::string finding = "The " + c.owner + " has its " + c.what + " " + live.Root() + c.firstFile +
                              " inside another installation, " + live.Root();
  const ProcessResult check = Upgrade(trial, {"--check"});
  EXPECT_EQ(check.exitCode, 1) << check.out;
  EXPECT_TRUE(Has(check.out, "\nERROR: " + finding + ": a run would refuse to start")) << check.out;

  const ProcessResult run = Upgrade(trial);
  EXPECT_EQ(run.exitCode, 1) << run.out;
  EXPECT_TRUE(Has(run.out, "\n" + finding + ": the run would change that installation's files. Correct the paths in " +
                               c.list + " or run the updater in " + live.Root() + "; nothing was changed.\n"))
      << run.out;
  EXPECT_FALSE(Has(run.out, "Updating")) << run.out;
  EXPECT_FALSE(Has(run.out, "Complete!")) << run.out;
  EXPECT_EQ(run.err, "kelvor-upgrade: cannot rewrite " + live.Root() + c.firstFile +
                         ": it lies in the installation in " + live.Root() + "\n");

  EXPECT_EQ(Snapshot(live.Root()), liveBefore) << "the run in the copy changed the live board";
  EXPECT_EQ(Snapshot(trial), trialBefore) << "the refused run changed the copy";
}

INSTANTIATE_TEST_SUITE_P(Rungs, TrialCopy,
                         ::testing::Values(TrialCase{"LastreadFiles", "A11", "msgs/general.jlr",
                                                     "message base \"General Chatter\"", "lastread file", "MBASES.DAT"},
                                           TrialCase{"ScanFiles", "A19", "msgs/general.scn",
                                                     "message base \"General Chatter\"", "scan file", "MBASES.DAT"},
                                           TrialCase{"ThemeDirectories", "A40", "text/default/", "theme \"Default\"",
                                                     "text directory", "THEME.DAT"},
                                           TrialCase{"DataDirectory", "A37", "data/", "installation", "data directory",
                                                     "KELVOR.DAT", false}),
                         [](const ::testing::TestParamInfo<TrialCase>& info) { return info.param.name; });

// Message bases kept in a directory of no installation: the check lists their files, the run converts them there.
TEST(BasesOutsideEveryInstallation, AreListedAndConverted) {
  Board b("A19");
  ASSERT_TRUE(b.Generated()) << b.GeneratorOutput();
  const std::string msgs = b.Beside() + "msgs/";
  ASSERT_EQ(RunProcess({"mv", b.Root() + "msgs", msgs}, b.Base(), 60).exitCode, 0);
  for (size_t i = 0; i < 3; ++i) SetText(b.Root() + "data/mbases.dat", 640, i, 157, 80, msgs);
  const size_t users = fs::file_size(b.Root() + "data/users.dat") / 1536;

  const ProcessResult check = Upgrade(b.Root(), {"--check"});
  EXPECT_EQ(check.exitCode, 0) << check.out;
  EXPECT_TRUE(Has(check.out, "\nThe message base \"General Chatter\" has its scan file " + msgs +
                                 "general.scn outside the installation, in no other installation: a run rewrites it "
                                 "there\n"))
      << check.out;

  const ProcessResult run = Upgrade(b.Root());
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_TRUE(Has(run.out, "Updating Msg/File scan settings to 1.12 : OK\n")) << run.out;
  EXPECT_EQ(fs::file_size(msgs + "general.scn"), users * 6) << "the scan file was not converted";
}

// A board converted with its undo, then copied for a trial with cp -a and the copy's paths corrected in its
// kelvor.dat: the manifest names the files from the installation directory, so a restore in the copy puts back the
// copy's own board, every file as it was, and kelvor.dat with the copy's paths; the live board stays as it is.
TEST(TrialCopyOfAnUndo, RestoresTheCopyAndLeavesTheLiveBoardAlone) {
  Board live("A11");
  ASSERT_TRUE(live.Generated()) << live.GeneratorOutput();
  std::map<std::string, std::string> original = TreeOf(live.Root());
  ASSERT_EQ(Upgrade(live.Root()).exitCode, 0);
  const std::string trial = live.Base() + "/trial/";
  ASSERT_EQ(RunProcess({"cp", "-a", live.Root(), trial}, live.Base(), 60).exitCode, 0);
  SetText(trial + "kelvor.dat", 341, 0, 17, 80, trial);
  SetText(trial + "kelvor.dat", 341, 0, 98, 80, trial + "data/");
  const auto liveBefore = Snapshot(live.Root());

  const ProcessResult restore = Upgrade(trial, {"--restore"});
  EXPECT_EQ(restore.exitCode, 0) << restore.out << restore.err;
  EXPECT_TRUE(Has(restore.out, "KELVOR.DAT is back at v1.10 A11.")) << restore.out;
  EXPECT_FALSE(fs::exists(trial + "kelvor.undo"));
  std::map<std::string, std::string> restored = TreeOf(trial);
  // kelvor.dat as it was, with the paths of the copy.
  const Bytes config = ReadFile(trial + "kelvor.dat");
  ASSERT_GE(config.size(), 179u);
  EXPECT_EQ(std::string(config.begin() + 18, config.begin() + 18 + static_cast<std::ptrdiff_t>(trial.size())), trial);
  restored.erase("kelvor.dat");
  original.erase("kelvor.dat");
  EXPECT_TRUE(restored == original) << "the copy is not the board as it was";
  EXPECT_EQ(Snapshot(live.Root()), liveBefore) << "the restore in the copy changed the live board";
}

}  // namespace
}  // namespace kelvor::test
