/*
 * Runs the updater from start to finish on a small made-up ladder and checks what a run leaves
 * behind. The fixture writes a kelvor.dat with a chosen revision and calls RunUpdater; the
 * ladder's conversions note their letters in a shared log. Tests then compare the exit code, the
 * console text, the log, the stamp and the files on disk. Two further tests check the
 * transaction's refusal of impossible operations and the completeness of the real ladder.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "driver/ladder.h"
#include "driver/updater.h"
#include "lib/journal.h"
#include "lib/record_io.h"
#include "test_support.h"

namespace kelvor {
namespace {

using test::Bytes;

// Holds the letters of the conversions in the order they ran, so one string comparison shows both
// which steps ran and where a rung stopped. DriverTest::Run clears it first.
std::string gLog;
Outcome Ok(char tag) {
  gLog.push_back(tag);
  return Outcome::Success();
}
Outcome ConvA(kelvor::Run&) { return Ok('a'); }
Outcome ConvB(kelvor::Run&) { return Ok('b'); }
Outcome ConvC(kelvor::Run&) { return Ok('c'); }
Outcome ConvFails(kelvor::Run&) {
  gLog.push_back('F');
  return Outcome::Failure();
}
Outcome ConvWritesFile(kelvor::Run& run) {
  gLog.push_back('w');
  return Outcome::SuccessIf(StageWholeFile(run.transaction, run.DataPath() + "out.dat", "converted") == 0);
}
// Differs from ConvFails in marking the transaction. Its rung does not ask for success from its
// steps, so a plain failure would be ignored there; the mark is what stops the run.
Outcome ConvIoFailure(kelvor::Run& run) {
  gLog.push_back('X');
  run.transaction.MarkIoFailure();
  return Outcome::Failure();
}
Outcome ConvBreaksStamp(kelvor::Run&) {
  // kelvor.dat replaced by a directory: the stamp cannot be written.
  std::filesystem::rename("kelvor.dat", "kelvor.sav");
  // The rename has to come first, since a directory cannot be created under a name that a file
  // still holds.
  std::filesystem::create_directory("kelvor.dat");
  return Outcome::Success();
}

// Stages a file before ending the run, so that the driver has something to drop. The staging
// result is ignored because the outcome is fatal either way.
Outcome ConvWritesThenEnds(kelvor::Run& run) {
  gLog.push_back('E');
  StageWholeFile(run.transaction, run.DataPath() + "out.dat", "half done");
  return Outcome::Fatal(3);
}

// The first five rungs chain: the stamp of one is the revision the next accepts, so a run can
// enter at any of them and climb. No rung accepts 1.12 A40, which leaves that revision to the
// password conversion, and the 1.12 A44 rung can only be entered directly. Rungs that set no
// outcomes value carry on past a failed step.
const Ladder& TestLadder() {
  static const Ladder ladder{
      .rungs =
          {
              {.accepts = {"1.10 A11"},
               .steps = {test::Unplanned(ConvA), test::Unplanned(ConvFails), test::Unplanned(ConvB)},
               .stamp = "1.12 A3"},
              {.accepts = {"1.12 A3"},
               .steps = {test::Unplanned(ConvWritesFile), test::Unplanned(ConvC)},
               .outcomes = Outcomes::kEachMustSucceed,
               .stamp = "1.12 A19"},
              {.accepts = {"1.12 A19"},
               .steps = {test::Unplanned(ConvFails), test::Unplanned(ConvA)},
               .outcomes = Outcomes::kEachMustSucceed,
               .failureLines = {"first failure line", "second failure line"},
               .stamp = "1.12 A37"},
              {.accepts = {"1.12 A37"}, .steps = {test::Unplanned(ConvIoFailure)}, .stamp = "1.12 A39"},
              {.accepts = {"1.12 A39"}, .steps = {test::Unplanned(ConvBreaksStamp)}, .stamp = "1.12 A40"},
              {.accepts = {"1.12 A44"}, .steps = {test::Unplanned(ConvWritesThenEnds)}, .stamp = "1.12 A46"},
          },
      .passwordConversion = ConvB,
  };
  return ladder;
}

const char kBanner[] = "\nKelvor BBS Data File Updater v1.12 A47\n\n";
const char kClosing[] =
    "\nComplete!\n\nNOTE: Steps from UPGRADE.TXT must also be followed. You may need to perform\n"
    "      additional steps depending on the version you are upgrading from.\n";

std::string Versions(const std::string& v) {
  return "Current data file version.....: v" + v + "\nLatest data file revision is..: v1.12 A47\n\n";
}

class DriverTest : public ::testing::Test {
 protected:
  // The revision is stored as a length byte followed by its characters, so "1.12 A3" becomes 7 and
  // seven characters. The directory string at offset 98 points the conversions at the temporary
  // directory; files too short to reach it go without.
  void WriteConfig(const std::string& version, size_t size = 5282) {
    Bytes b(size, 0);
    b[0] = static_cast<uint8_t>(version.size());
    std::copy(version.begin(), version.end(), b.begin() + 1);
    if (size > 98) PutStr(b.data() + 98, 80, dir.Path());
    test::WriteFile("kelvor.dat", b);
  }
  // Returns the updater's exit code. The program name goes in front so that a test's own argument
  // lands at index 1. The console text in out is not cleared here, so tests that run more than
  // once clear it themselves.
  int Run(std::vector<const char*> args = {}) {
    gLog.clear();
    args.insert(args.begin(), "kelvor-upgrade");
    StringConsole console(out);
    return RunUpdater(static_cast<int>(args.size()), args.data(), TestLadder(), ProcessFileSystem(), console,
                      test::RungTransaction());
  }
  // Reads only as many characters as the length byte says, so bytes left over behind a shorter
  // stamp do not show. It needs kelvor.dat to be a readable, non-empty file.
  std::string Stamp() {
    Bytes b = test::ReadFile("kelvor.dat");
    return std::string(b.begin() + 1, b.begin() + 1 + b[0]);
  }
  test::TempDir dir;
  std::string out;
};

TEST_F(DriverTest, UpToDateDoesNothingAlsoInPasswordMode) {
  for (const char* arg : {"", "password"}) {
    WriteConfig("1.12 A47");
    out.clear();
    EXPECT_EQ(Run({arg}), 0);
    EXPECT_EQ(out, kBanner + Versions("1.12 A47") + "No actions to take, your data files are up to date\n");
    EXPECT_EQ(gLog, "");
  }
}

TEST_F(DriverTest, MissingConfigurationEndsWithCode1) {
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(out, std::string(kBanner) + "Error opening KELVOR.DAT run this in root Kelvor directory\n");
}

TEST_F(DriverTest, ShortConfigurationIsRefusedAndLeftAlone) {
  // One byte below the minimum of 341, which tests the exact limit.
  WriteConfig("1.10 A11", 340);
  Bytes before = test::ReadFile("kelvor.dat");
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(out, std::string(kBanner) +
                     "KELVOR.DAT is too short (340 bytes, at least 341 needed): it is damaged, nothing was changed\n");
  EXPECT_EQ(test::ReadFile("kelvor.dat"), before);
  EXPECT_EQ(gLog, "");
}

TEST_F(DriverTest, UnknownRevisionRunsNothingAndStillCloses) {
  // An empty revision, one that no rung accepts, and one differing only in case: revisions are
  // matched exactly, unlike the password argument.
  for (const char* v : {"", "1.12 A20", "1.12 a3"}) {
    WriteConfig(v);
    out.clear();
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(out, kBanner + Versions(v) + kClosing);
    EXPECT_EQ(gLog, "");
  }
}

TEST_F(DriverTest, ClimbsUntilAFailingRungAndPrintsItsLines) {
  WriteConfig("1.10 A11");
  EXPECT_EQ(Run(), 0);
  // Rung 1 ignores outcomes; rung 2 writes a file; rung 3 stops at its first failure.
  EXPECT_EQ(gLog, "aFbwcF");
  // Rung 1 gives "aFb" and goes on despite the failure, rung 2 gives "wc", and rung 3 gives "F"
  // and never reaches its second step. The exit code is still 0 and the closing text still follows
  // the failure lines.
  EXPECT_EQ(out, kBanner + Versions("1.10 A11") + "first failure line\nsecond failure line\n" + kClosing);
  // This is the stamp of rung 2, the last one completed; the failing rung leaves it alone.
  EXPECT_EQ(Stamp(), "1.12 A19");
  EXPECT_EQ(test::ReadText(dir / "out.dat"), "converted");
  EXPECT_FALSE(test::Exists("kelvor.jnl"));
}

// A fatal outcome ends the run in the driver: its exit code is returned after the rung's staged files are gone.
TEST_F(DriverTest, FatalOutcomeDropsTheRungThenReturnsItsExitCode) {
  WriteConfig("1.12 A44");
  EXPECT_EQ(Run(), 3);
  EXPECT_EQ(gLog, "E");
  EXPECT_EQ(Stamp(), "1.12 A44");
  EXPECT_FALSE(test::Exists(dir / "out.dat"));
  // The staged copy has its own name beside the target, so both names must be absent.
  EXPECT_FALSE(test::Exists(StagedNameFor(dir / "out.dat")));
  EXPECT_TRUE(test::RungTransaction().Empty());
}

TEST_F(DriverTest, StampKeepsTheLeftOverCharacter) {
  WriteConfig("1.10 A11");
  Run();
  Bytes b = test::ReadFile("kelvor.dat");
  // "1.12 A19" after "1.12 A3" after "1.10 A11": length 8, all eight positions set.
  EXPECT_EQ(std::string(b.begin(), b.begin() + 9), std::string("\x08") + "1.12 A19");
  ConfigHeader h;
  h.SetDataVersion("1.10 A11");
  h.SetDataVersion("1.12 A3");
  // The shorter stamp overwrites seven characters and sets the length to 7, but the eighth, the
  // final "1" of "1.10 A11", stays behind it.
  EXPECT_EQ(h.DataVersionBytes(), std::string("\x07") + "1.12 A31");
}

TEST_F(DriverTest, PasswordModeOnlyAt112A40InAnyCase) {
  for (const char* arg : {"PASSWORD", "password", "PassWord"}) {
    WriteConfig("1.12 A40");
    out.clear();
    EXPECT_EQ(Run({arg}), 0);
    EXPECT_EQ(gLog, "b");
    // Password mode prints no closing text and leaves the stamp unchanged, so it can be run again
    // at the same revision.
    EXPECT_EQ(out, kBanner + Versions("1.12 A40"));
    EXPECT_EQ(Stamp(), "1.12 A40");
  }
  WriteConfig("1.12 A3");
  out.clear();
  Run({"password"});
  EXPECT_EQ(gLog, "wcF");  // the ladder, not the password mode
}

TEST_F(DriverTest, IoFailureStopsTheRunWithoutAStamp) {
  WriteConfig("1.12 A37");
  EXPECT_EQ(Run(), 1);
  EXPECT_TRUE(out.ends_with(std::string(kStoppedLine) + "\n")) << out;
  // The old stamp means that a later run starts at this same rung again.
  EXPECT_EQ(Stamp(), "1.12 A37");
}

TEST_F(DriverTest, StampThatCannotBeWrittenStopsTheRun) {
  WriteConfig("1.12 A39");
  EXPECT_EQ(Run(), 1);
  // The conversion itself succeeded, so the stop comes from the stamp alone. Stamp() cannot be
  // used here, as kelvor.dat is now a directory.
  EXPECT_TRUE(out.ends_with(std::string(kStoppedLine) + "\n")) << out;
}

TEST_F(DriverTest, InterruptedCommitIsCompletedFirst) {
  WriteConfig("1.10 A11");
  test::WriteText(dir / "new.dat", "old");
  test::WriteText(dir / "new.kvtmp", "staged");
  ConfigHeader h;
  h.SetDataVersion("1.12 A47");
  // The run died with its journal written and nothing applied: the journal of an older build, which stamped
  // kelvor.dat in place.
  test::WriteText("kelvor.jnl", EncodeJournal({{StagedOp::kReplace, dir / "new.kvtmp", dir / "new.dat", 0, {}},
                                               {StagedOp::kWriteAt, "kelvor.dat", {}, 0, h.DataVersionBytes()}},
                                              std::nullopt));
  EXPECT_EQ(test::ReadText(dir / "new.dat"), "old");
  EXPECT_EQ(Run(), 0);
  // The version line shows 1.12 A47, not the 1.10 A11 written above, so the journal is completed
  // before the configuration is read. In the other order the run would climb the ladder from the
  // old revision.
  EXPECT_EQ(out, kBanner + std::string("Completed the step that an earlier run left unfinished.\n") +
                     Versions("1.12 A47") + "No actions to take, your data files are up to date\n");
  EXPECT_EQ(test::ReadText(dir / "new.dat"), "staged");
  EXPECT_FALSE(test::Exists("kelvor.jnl"));
}

TEST_F(DriverTest, AnOperationThatCanNeverApplyIsRefusedBeforeTheJournal) {
  // A journal naming it would stop every later run, with the operations before it applied.
  test::WriteText(dir / "gone.dat", "still here");
  test::WriteText(dir / "new.kvtmp", "staged");
  std::filesystem::create_directories(dir / "target/inside");
  Transaction t(ProcessFileSystem());
  t.Erase(dir / "gone.dat");
  // A file cannot replace a directory that has contents. The erase queued before it would succeed
  // alone, so gone.dat surviving shows that nothing is applied when one operation is refused.
  t.Replace(dir / "new.kvtmp", dir / "target");
  EXPECT_NE(t.Commit("kelvor.jnl"), 0);
  EXPECT_FALSE(test::Exists("kelvor.jnl"));
  EXPECT_EQ(test::ReadText(dir / "gone.dat"), "still here");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "target/inside"));

  Transaction dot(ProcessFileSystem());
  std::filesystem::create_directory(dir / "empty");
  // POSIX refuses to remove a directory through a path ending in a dot, even when it is empty.
  dot.RemoveDirectory(dir / "empty/.");
  EXPECT_NE(dot.Commit("kelvor.jnl"), 0);
  EXPECT_FALSE(test::Exists("kelvor.jnl"));
  t.Discard();
  dot.Discard();
}

TEST_F(DriverTest, TornJournalIsIgnored) {
  WriteConfig("1.12 A47");
  test::WriteText("kelvor.jnl", "KVJ1 torn");
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(out, kBanner + Versions("1.12 A47") + "No actions to take, your data files are up to date\n");
  // The unusable journal is removed as well, so later runs do not meet it again.
  EXPECT_FALSE(test::Exists("kelvor.jnl"));
}

// The program's ladder: every step has its conversion and its plan, and the last rung stamps the latest revision
// that the run and the check compare against.
TEST(StandardLadderTest, EveryStepIsPlannedAndTheLastStampIsTheLatest) {
  const Ladder& ladder = StandardLadder();
  // Stops the test here if there are no rungs, because back() below is undefined on an empty list.
  ASSERT_FALSE(ladder.rungs.empty());
  for (const Rung& rung : ladder.rungs) {
    // Adds the rung's stamp to failure messages, which otherwise would not say which rung is
    // incomplete.
    SCOPED_TRACE(std::string(rung.stamp));
    EXPECT_FALSE(rung.steps.empty());
    for (const Step& step : rung.steps) EXPECT_TRUE(step.run && step.plan);
    // A precondition is optional, but one that is present needs both parts, just as a step does.
    if (rung.precondition) {
      EXPECT_TRUE(rung.precondition->run && rung.precondition->plan);
    }
  }
  EXPECT_EQ(ladder.rungs.back().stamp, kLatestRevision);
}

}  // namespace
}  // namespace kelvor
