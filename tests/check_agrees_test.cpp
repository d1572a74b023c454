// The check's verdict against the run that follows it, as processes, on boards beyond the damaged-installation table
// (whose every row is held to the same agreement): every starting revision without damage, and boards whose trouble
// lies in their file system (too small for the copy of a big theme file, without hard links, read-only) or in a
// data file that is a directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

#include "check_verdict.h"
#include "damaged_board.h"
#include "driver/ladder.h"
#include "small_file_system.h"

namespace kelvor::test {
namespace {

// The five verdicts of the summary line as the tests read them: a file named from the root is made absolute.
TEST(CheckVerdictTest, ReadsEachForm) {
  const std::string root = "/tmp/kvdmg-abcdef/board";
  const auto summary = [](const std::string& verdict) {
    return "Note\n\nCheck: 2 errors, 1 warning. " + verdict + " Nothing was changed.\n";
  };
  using Kind = CheckVerdict::Kind;
  const struct {
    std::string verdict;
    Kind kind;
    std::string from, to, file, fileSystem;
  } cases[] = {
      {"A run would go through.", Kind::kThrough, "", "", "", ""},
      {"A run would not start: correct the errors first.", Kind::kNotStart, "", "", "", ""},
      {"A run would stop at the step v1.12 A40 -> v1.12 A44 on data/prompts.dat: correct the errors first.",
       Kind::kStopAt, "1.12 A40", "1.12 A44", root + "/data/prompts.dat", ""},
      {"A run would stop at the step v1.10 A11 -> v1.12 A3 on " + root +
           "/msgs/../data/mbases.dat: correct the "
           "errors first.",
       Kind::kStopAt, "1.10 A11", "1.12 A3", root + "/data/mbases.dat", ""},
      {"A run would stop at the step v1.12 A37 -> v1.12 A39: correct the errors first.", Kind::kStopAt, "1.12 A37",
       "1.12 A39", "", ""},
      {"A run would stop before the step v1.12 A40 -> v1.12 A44: not enough free space on /tmp/kvspace-x. Correct "
       "the errors first.",
       Kind::kNoRoom, "1.12 A40", "1.12 A44", "", "/tmp/kvspace-x"},
      {"A run would stop or cannot start: correct the errors first.", Kind::kUnknown, "", "", "", ""},
  };
  for (const auto& c : cases) {
    const CheckVerdict v = ParseVerdict(summary(c.verdict), root);
    EXPECT_EQ(v.kind, c.kind) << c.verdict;
    EXPECT_EQ(v.text, c.verdict);
    EXPECT_EQ(v.from + "|" + v.to + "|" + v.file + "|" + v.fileSystem,
              c.from + "|" + c.to + "|" + c.file + "|" + c.fileSystem)
        << c.verdict;
  }
  EXPECT_EQ(ParseVerdict("Check of the installation\n", root).kind, Kind::kUnknown);
  EXPECT_EQ(FileOnStderr("kelvor-upgrade: cannot create directory " + root + "/themes/: Read-only file system\n", root),
            root + "/themes");
  EXPECT_EQ(FileOnStderr("kelvor-upgrade: cannot write " + root + "/themes/a/big.ans.kvtmp: No space left\n", root),
            root + "/themes/a/big.ans");
}

class UndamagedBoard : public ::testing::TestWithParam<const char*> {};

TEST_P(UndamagedBoard, CheckSaysThroughAndTheRunGoesThrough) {
  Board board(GetParam());
  ASSERT_TRUE(board.Generated()) << board.GeneratorOutput();
  const CheckThenRun r = CheckAndRun(board.Root(), 10);
  EXPECT_EQ(r.verdict.kind, CheckVerdict::Kind::kThrough) << r.check.out;
  EXPECT_EQ(r.after, kLatestRevision) << r.run.out << r.run.err;
  EXPECT_TRUE(r.Agree());
}

INSTANTIATE_TEST_SUITE_P(EveryStart, UndamagedBoard,
                         ::testing::Values("A11", "A3", "A19", "A37", "A39", "A40", "A43", "A44", "A46"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// A data file that is a directory stops the theme rung on it, and the check says so.
TEST(CheckAgreesWithRun, PromptsDatThatIsADirectory) {
  Board board("A40");
  ASSERT_TRUE(board.Generated()) << board.GeneratorOutput();
  std::filesystem::remove(board / "data/prompts.dat");
  std::filesystem::create_directory(board / "data/prompts.dat");
  std::ofstream(board / "data/prompts.dat/inside") << "x";
  const CheckThenRun r = CheckAndRun(board.Root(), 10);
  EXPECT_EQ(r.verdict.kind, CheckVerdict::Kind::kStopAt) << r.check.out;
  EXPECT_EQ(r.verdict.from + " -> " + r.verdict.to, "1.12 A40 -> 1.12 A44") << r.check.out;
  EXPECT_EQ(r.verdict.file, board.Base() + "/board/data/prompts.dat") << r.check.out;
  EXPECT_EQ(r.after, "1.12 A40") << r.run.out;
  EXPECT_EQ(FileOnStderr(r.run.err, r.root), board.Base() + "/board/data/prompts.dat") << r.run.err;
  EXPECT_TRUE(r.Agree());
}

struct FileSystemCase {
  const char* name;
  bool bigThemeFile;  // 8 MiB among the text files of the theme "amber"
  bool themeKept;     // its scripts directory missing: its copy fails, its old files stay
  bool linksRefused;  // the programs get EPERM from every link()
  bool readOnly;      // the file system is made read-only once the board is written (else 2 MiB are left free)
};

void PrintTo(const FileSystemCase& c, std::ostream* os) { *os << c.name; }

class BoardOnItsFileSystem : public ::testing::TestWithParam<FileSystemCase> {};

// A board at 1.12 A40 on a tmpfs of its own: no run of it can complete the theme rung, and the check must say how
// the run ends.
TEST_P(BoardOnItsFileSystem, CheckSaysHowTheRunEnds) {
  const FileSystemCase& c = GetParam();
  SmallFileSystem tmp;
  if (!tmp.Mounted()) {
    GTEST_SKIP() << "no tmpfs for the test: " << tmp.Why();
  }
  if (c.linksRefused && !LinksRefused::Available()) {
    GTEST_SKIP() << "this build has no fault library to preload";
  }
  const ProcessResult gen = RunProcess({"python3", "-B", std::string(KELVOR_SOURCE_DIR) + "/tools/kelvor_sample.py",
                                        tmp.Board(), "--size", "tiny", "--revision", "A40"},
                                       "/", 60);
  ASSERT_EQ(gen.exitCode, 0) << gen.out << gen.err;
  if (c.bigThemeFile) {
    ASSERT_TRUE(PutBigThemeFile(tmp.Board(), c.themeKept));
  }
  ASSERT_TRUE(c.readOnly ? tmp.MakeReadOnly() : tmp.LeaveFree(2 << 20, 1000)) << std::strerror(errno);

  std::optional<LinksRefused> noLinks;
  if (c.linksRefused) noLinks.emplace();
  const CheckThenRun r = CheckAndRun(tmp.Board(), 30);
  EXPECT_NE(r.verdict.kind, CheckVerdict::Kind::kThrough) << r.check.out;
  EXPECT_EQ(r.after, "1.12 A40") << r.run.out << r.run.err;
  EXPECT_TRUE(r.Agree());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BoardOnItsFileSystem,
    ::testing::Values(FileSystemCase{"KeptThemeWithABigFileOnASmallFileSystem", true, true, false, false},
                      FileSystemCase{"BigThemeFileWithoutHardLinksOnASmallFileSystem", true, false, true, false},
                      FileSystemCase{"KeptThemeWithABigFileWithoutHardLinks", true, true, true, false},
                      FileSystemCase{"ReadOnlyFileSystem", false, false, false, true}),
    [](const ::testing::TestParamInfo<FileSystemCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvor::test
