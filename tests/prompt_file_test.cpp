/*
 * Runs UpdateThemePrompts and LoadPromptFile on small prompt files in a temporary directory and
 * compares the resulting bytes. The reduction drops theme lines equal to the default set and keeps
 * the former theme content as a .bak file. Its writes are staged in the run's transaction, so
 * tests passing false to RunCaptured look at the disk before and after calling Commit themselves.
 * The others check the final state as soon as RunCaptured returns.
 */
#include "themes/prompt_file.h"

#include <gtest/gtest.h>

#include "lib/record_io.h"
#include "test_support.h"

namespace kelvor {
namespace {

// One row: the default set and theme file going in, and the exact theme file content expected
// afterwards.
struct ReductionCase {
  const char* what;
  std::string defaults;
  std::string theme;
  std::string reduced;
};

TEST(PromptReduction, KeepsOnlyWhatDiffersFromTheDefaults) {
  // An empty line stands for a prompt only the defaults have, while a prompt equal to its default
  // leaves no line at all. With defaults 001 A and 002 B, the theme's 001 A and 002 B vanish
  // although they end in CR LF and a lone CR, and the unterminated 003 C gains a LF. The byte row
  // gives its length, 7, explicitly because the text contains a NUL that would otherwise end it.
  const ReductionCase cases[] = {
      {"same line as the default", "001 Hello\n", "001 Hello\n", ""},
      {"theme line one character longer", "001 Hello\n", "001 Hello!\n", "001 Hello!\n"},
      {"default-only prompt gives an empty line", "002 Two\n", "", "\n"},
      {"default-only prompt keeps its place", "002 Two\n", "001 One\n003 Three\n", "001 One\n\n003 Three\n"},
      {"ascending order", "", "005 Five\n003 Three\n", "003 Three\n005 Five\n"},
      {"leading blanks count and stay", "", "  7 Seven\n", "  7 Seven\n"},
      {"prompt 0 only as three zeros", "", "000 Zero\n", "000 Zero\n"},
      {"ignored lines", "", "555 No\n-01 No\n00 No\n 0 No\n0\nabc No\n; comment\n\n554 Last\n", "554 Last\n"},
      {"last duplicate wins", "", "010 First\n010 Second\n", "010 Second\n"},
      {"CR LF, lone CR and no end", "001 A\n002 B\n", "001 A\r\n002 B\r003 C", "003 C\n"},
      {"bytes pass unchanged", "", std::string("004 \x1A\0\xE9", 7) + "\n", std::string("004 \x1A\0\xE9", 7) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each row, so a backup left by the previous row cannot satisfy the check
    // below.
    test::TempDir dir;
    test::WriteText(dir / "prompts.dat", c.defaults);
    test::WriteText(dir / "t/prompts.txt", c.theme);
    auto run = test::RunCaptured(
        [&](kelvor::Run& run) { return UpdateThemePrompts(run, dir / "prompts.dat", dir / "t/prompts.txt"); });
    EXPECT_TRUE(run.result);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(test::ReadText(dir / "t/prompts.txt"), c.reduced);
    // The backup holds the theme's original bytes, ignored lines and line ends included, even
    // where the reduced file is empty.
    EXPECT_EQ(test::ReadText(dir / "t/prompts.bak"), c.theme);
  }
}

TEST(PromptReduction, ReplacesAnExistingBackupOnlyAtCommit) {
  test::TempDir dir;
  test::WriteText(dir / "prompts.dat", "001 A\n");
  test::WriteText(dir / "prompts.txt", "001 B\n");
  test::WriteText(dir / "prompts.bak", "stale\n");
  auto run = test::RunCaptured(
      [&](kelvor::Run& run) { return UpdateThemePrompts(run, dir / "prompts.dat", dir / "prompts.txt"); }, false);
  ASSERT_TRUE(run.result);
  // Before the commit both files still have their old content, the stale backup included.
  EXPECT_EQ(test::ReadText(dir / "prompts.txt"), "001 B\n");
  EXPECT_EQ(test::ReadText(dir / "prompts.bak"), "stale\n");
  ASSERT_EQ(test::RungTransaction().Commit("kelvor.jnl"), 0);
  EXPECT_EQ(test::ReadText(dir / "prompts.txt"), "001 B\n");
  EXPECT_EQ(test::ReadText(dir / "prompts.bak"), "001 B\n");
}

TEST(PromptReduction, MissingFileChangesNothing) {
  test::TempDir dir;
  test::WriteText(dir / "prompts.dat", "001 A\n");
  auto run = test::RunCaptured(
      [&](kelvor::Run& run) { return UpdateThemePrompts(run, dir / "prompts.dat", dir / "prompts.txt"); });
  EXPECT_TRUE(run.result);
  // A missing theme file counts as success, not as an I/O failure.
  EXPECT_FALSE(run.ioFailed);
  EXPECT_FALSE(test::Exists(dir / "prompts.txt"));
  EXPECT_FALSE(test::Exists(dir / "prompts.bak"));

  // Without the default set the theme file stays as it is.
  test::WriteText(dir / "other/prompts.txt", "001 B\n");
  run = test::RunCaptured(
      [&](kelvor::Run& run) { return UpdateThemePrompts(run, dir / "none.dat", dir / "other/prompts.txt"); });
  EXPECT_TRUE(run.result);
  EXPECT_EQ(test::ReadText(dir / "other/prompts.txt"), "001 B\n");
  EXPECT_FALSE(test::Exists(dir / "other/prompts.bak"));
}

// The theme conversion stages the copied prompt file first; the reduction must work on that copy.
TEST(PromptReduction, ReadsTheThemeFileTheRungStaged) {
  test::TempDir dir;
  test::WriteText(dir / "prompts.dat", "001 A\n002 B\n");
  auto run = test::RunCaptured(
      [&](kelvor::Run& run) {
        // Staging returns 0 on success; the reduction runs only then, and reads content that is
        // not yet on disk under its final name.
        return StageWholeFile(run.transaction, dir / "prompts.txt", "001 A\n002 Mine\n") == 0 &&
               UpdateThemePrompts(run, dir / "prompts.dat", dir / "prompts.txt");
      },
      false);
  ASSERT_TRUE(run.result);
  EXPECT_FALSE(test::Exists(dir / "prompts.txt"));
  ASSERT_EQ(test::RungTransaction().Commit("kelvor.jnl"), 0);
  EXPECT_EQ(test::ReadText(dir / "prompts.txt"), "002 Mine\n");
  // The backup is the staged copy before reduction, so it still has the 001 line that equals the
  // default.
  EXPECT_EQ(test::ReadText(dir / "prompts.bak"), "001 A\n002 Mine\n");
}

TEST(PromptReduction, UnwritableBackupIsAnIoFailure) {
  test::TempDir dir;
  test::WriteText(dir / "prompts.dat", "001 A\n");
  test::WriteText(dir / "prompts.txt", "001 B\n");
  std::filesystem::create_directory(dir / "prompts.bak.kvtmp");  // the backup's staged file cannot be created
  auto run = test::RunCaptured(
      [&](kelvor::Run& run) { return UpdateThemePrompts(run, dir / "prompts.dat", dir / "prompts.txt"); });
  EXPECT_FALSE(run.result);
  EXPECT_TRUE(run.ioFailed);
  // A failed backup also keeps the theme file from being replaced.
  EXPECT_EQ(test::ReadText(dir / "prompts.txt"), "001 B\n");
  EXPECT_FALSE(test::Exists(dir / "prompts.bak"));
}

TEST(PromptFile, LoadEmptiesTheTableFirst) {
  test::TempDir dir;
  test::WriteText(dir / "a.txt", "003 x\n");
  RecPromptData table;
  table.Texts[7] = "left over";
  ASSERT_TRUE(LoadPromptFile(ProcessFileSystem(), dir / "a.txt", table));
  // The index is the prompt number, and the stored text keeps its three digits but not the line
  // end.
  EXPECT_EQ(table.Texts[3], "003 x");
  EXPECT_EQ(table.Texts[7], "");
  table.Texts[9] = "left over";
  // A failed load clears the table too, so entry 3 from the earlier load is gone as well.
  EXPECT_FALSE(LoadPromptFile(ProcessFileSystem(), dir / "missing.txt", table));
  EXPECT_EQ(table.Texts[3], "");
  EXPECT_EQ(table.Texts[9], "");
}

}  // namespace
}  // namespace kelvor
