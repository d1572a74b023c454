/*
 * Checks the conversion of theme.dat from 1.12 A3 records to the A19 layout, first through
 * UpdateThemeRecords and then through the whole upgrade program. OldThemeRecord makes patterned
 * input, and ExpectA19Record compares each converted record with the old bytes it came from. The
 * failure tests block or cut short theme.new and require theme.dat to keep its old bytes. The
 * program tests also look at the exit code and at the revision stored in kelvor.dat, which must
 * stay at A3 when the theme step does not finish.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "fault_file_system.h"
#include "test_support.h"
#include "themes/theme_record.h"
#include "themes/theme_record_update.h"

namespace kelvor {
namespace {

using test::Bytes;

// A 1.12 A3 record whose every byte differs from its neighbours, so a byte taken from the wrong place shows.
Bytes OldThemeRecord(uint8_t seed) {
  Bytes r(kOldThemeRecordSize);
  // Steps of 7 modulo 256 repeat only after 256 bytes, so a shift of a few bytes changes every
  // value. The seed makes records differ, which exposes a swapped order.
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(i * 7 + seed);
  PutU32(r.data(), 0xFFFF00F0u | seed);  // bits above 3 set
  // FileName takes offsets 4 to 24, a length byte and 20 characters. The T marks the first
  // character, so the clamped result must be T and 19 times F.
  std::memset(r.data() + 4, 'F', 21);
  r[4] = 25;  // FileName longer than its 20 characters
  r[5] = 'T';
  r[25] = 5;  // Name "Alpha", junk behind it
  std::memcpy(r.data() + 26, "Alpha", 5);
  // The three paths behind this one keep the pattern, length bytes included. For seed 200 the byte
  // at 147 is 147 * 7 + 200 = 1229, which wraps to 205, more than the 80 characters the field
  // holds.
  PutStr(r.data() + 66, 80, "/bbs/text/");
  return r;
}

Bytes Join(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

class ThemeRecordUpdate : public ::testing::Test {
 protected:
  void SetUp() override { test::SetHeader(dir.Path(), dir.Path(), "1.12 A3"); }
  test::Captured Run() { return test::RunCaptured(UpdateThemeRecords); }
  test::TempDir dir;
};

// Compares some fields by name and others by raw offset. Up to offset 396 both layouts agree; from
// old offset 398 on, the fields checked by raw offset sit 4 bytes later. newBytes must point to a
// full new record.
void ExpectA19Record(const Bytes& oldRec, const uint8_t* newBytes) {
  const uint8_t* o = oldRec.data();
  ThemeRecord r = ThemeRecord::FromBytes(newBytes);
  // All 32 bits must survive, including those above the four flags.
  EXPECT_EQ(r.FlagBits(), GetU32(o));
  EXPECT_EQ(r.FileName[0], 20);
  EXPECT_EQ(StrText(r.FileName), "T" + std::string(19, 'F'));
  EXPECT_EQ(StrText(r.Name), "Alpha");
  EXPECT_EQ(r.Name[6], 0) << "bytes behind a text are not carried";
  EXPECT_EQ(StrText(r.TextPath), "/bbs/text/");
  EXPECT_EQ(StrText(r.MenuPath), GetStr(o + 147, 80));
  EXPECT_EQ(StrText(r.ScriptPath), GetStr(o + 228, 80));
  EXPECT_EQ(StrText(r.OtherText), GetStr(o + 309, 80));
  EXPECT_EQ(0, std::memcmp(newBytes + 390, o + 390, 7));  // 390-392, TextColor, FillColor, FillChar, PassChar
  // These five bytes are constants in the new layout and do not come from the old record.
  EXPECT_EQ(Bytes(newBytes + 397, newBytes + 402), (Bytes{0, 93, 9, 91, 9}));
  EXPECT_EQ(0, std::memcmp(newBytes + 402, o + 398, 5));  // FileTagChar, 2 carried, NewMsgChar, NewVoteChar
  // The old bars are 13 bytes apart, starting at 403. The fifth, at 455, is skipped, so Bar_Viewer
  // comes from 468.
  EXPECT_EQ(0, std::memcmp(&r.Bar_Voting, o + 403, 13));
  EXPECT_EQ(0, std::memcmp(&r.Bar_File, o + 416, 13));
  EXPECT_EQ(0, std::memcmp(&r.Bar_Msg, o + 429, 13));
  EXPECT_EQ(0, std::memcmp(&r.Bar_Gallery, o + 442, 13));
  EXPECT_EQ(0, std::memcmp(&r.Bar_Viewer, o + 468, 13)) << "bar 6, not bar 5";
  EXPECT_EQ(0, std::memcmp(r.Colors, o + 559, 10));
  EXPECT_EQ(r.Carried482, o[569]);

  // Copies the raw bytes of a box starting at Frame, its first field, so that a mismatch prints
  // the whole box.
  const auto box = [](const BoxStyle& b) { return Bytes(&b.Frame, &b.Frame + sizeof b); };
  // Box 1 takes ten old bytes, 570 to 579, and fills the other six places with constants.
  EXPECT_EQ(box(r.Box1), (Bytes{o[570], 0, o[571], o[572], o[573], o[574], o[575], o[576], o[577], 0, o[578], o[579],
                                113, 127, 30, 31}));
  // Box 2 takes just three old bytes, 575, 576 and 578; the rest is a fixed look that does not
  // depend on the old theme.
  EXPECT_EQ(box(r.Box2), (Bytes{1, 0, 9, 1, 9, 9, o[575], o[576], 11, 0, o[578], 7, 7, 15, 31, 27}));
  EXPECT_EQ(box(r.Box3), box(r.Box1));
  EXPECT_EQ(box(r.Box4), box(r.Box1));
  // The tail from 547 to 575 must be zero, not leftover memory or old data.
  EXPECT_EQ(Bytes(newBytes + 547, newBytes + 576), Bytes(29, 0));
}

TEST_F(ThemeRecordUpdate, ConvertsEveryWholeRecordInOrder) {
  const Bytes first = OldThemeRecord(3), second = OldThemeRecord(200);
  test::WriteFile(dir / "theme.dat", Join({first, second, Bytes(700, 0x55)}));  // plus a trailing piece
  // A leftover theme.new must be overwritten; its text must not end up in the result.
  test::WriteText(dir / "theme.new", "left by an interrupted run");

  test::Captured run = Run();
  EXPECT_EQ(run.output, "Updating Theme definitions: 1.10 -> 1.12 : DONE\n");
  EXPECT_FALSE(run.ioFailed);
  const Bytes result = test::ReadFile(dir / "theme.dat");
  // An ASSERT, because the calls below read through raw pointers and would run past the end of a
  // shorter file.
  ASSERT_EQ(result.size(), 2 * kThemeRecordSize);
  ExpectA19Record(first, result.data());
  ExpectA19Record(second, result.data() + kThemeRecordSize);
  EXPECT_FALSE(test::Exists(dir / "theme.new"));
}

TEST_F(ThemeRecordUpdate, EmptyFileStaysEmpty) {
  test::WriteFile(dir / "theme.dat", {});
  test::Captured run = Run();
  EXPECT_EQ(run.output, "Updating Theme definitions: 1.10 -> 1.12 : DONE\n");
  EXPECT_TRUE(test::Exists(dir / "theme.dat"));
  EXPECT_TRUE(test::ReadFile(dir / "theme.dat").empty());
}

// The themes are kept when theme.new cannot be made whole: theme.dat is only ever replaced by a complete file.
TEST_F(ThemeRecordUpdate, UnwritableNewFileLeavesThemesAsTheyWere) {
  const Bytes old = Join({OldThemeRecord(1), OldThemeRecord(2), OldThemeRecord(3)});
  test::WriteFile(dir / "theme.dat", old);
  test::FaultFileSystem files;
  // One new record takes 576 bytes and two take 1152, so the failure comes after some output has
  // already been accepted.
  files.LimitFileSize(1000);  // the second new record does not fit
  test::Captured run = test::RunCapturedOn(files, UpdateThemeRecords);
  EXPECT_EQ(run.output, "Updating Theme definitions: 1.10 -> 1.12 : UNABLE TO WRITE THEME.NEW\n");
  EXPECT_TRUE(run.ioFailed);
  EXPECT_EQ(test::ReadFile(dir / "theme.dat"), old);
  EXPECT_FALSE(test::Exists(dir / "theme.new"));
}

TEST_F(ThemeRecordUpdate, NewFileThatCannotBeCreatedLeavesThemesAsTheyWere) {
  const Bytes old = OldThemeRecord(9);
  test::WriteFile(dir / "theme.dat", old);
  // A directory of that name makes creating the file fail whatever rights the user running the
  // tests has.
  std::filesystem::create_directory(dir / "theme.new");
  test::Captured run = Run();
  EXPECT_EQ(run.output, "Updating Theme definitions: 1.10 -> 1.12 : UNABLE TO CREATE THEME.NEW\n");
  EXPECT_TRUE(run.ioFailed);
  EXPECT_EQ(test::ReadFile(dir / "theme.dat"), old);
}

// The whole program on an installation at 1.12 A3: what the operator sees, the exit code and the stamp.
struct ProgramRun {
  std::string output;
  // Stays -1 if the program could not be started or was ended by a signal, so it cannot be
  // mistaken for a real exit code.
  int exitCode;
};
ProgramRun RunProgram() {
  ProgramRun run{"", -1};
  FILE* p = ::popen(KELVOR_UPGRADE_BIN " 2>/dev/null", "r");
  if (!p) return run;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) run.output.append(buf, n);
  // The output is read to its end first; closing the pipe earlier could stop the program in the
  // middle of its work.
  int status = ::pclose(p);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

void WriteInstallationAtA3(const test::TempDir& dir) {
  // The header must be set before its bytes are copied below, or kelvor.dat would hold another
  // revision and other paths.
  test::SetHeader(dir.Path(), dir.Path(), "1.12 A3");
  Bytes config(5282, 0);
  std::copy(test::Header().bytes.begin(), test::Header().bytes.end(), config.begin());
  test::WriteFile(dir / "kelvor.dat", config);
}

// The revision is a length-prefixed text of up to 8 characters at the very start of kelvor.dat.
std::string StoredRevision(const test::TempDir& dir) { return GetStr(test::ReadFile(dir / "kelvor.dat").data(), 8); }

TEST(ThemeRecordUpdateRun, MissingThemeFileEndsTheRunWithCodeZeroAndNoStamp) {
  test::TempDir dir;
  WriteInstallationAtA3(dir);
  ProgramRun run = RunProgram();
  EXPECT_EQ(run.exitCode, 0);
  const std::string line = "Updating Theme definitions: 1.10 -> 1.12 : Unable to open theme.dat\n";
  // Without this check a shorter output would make the subtraction below wrap around, and substr
  // would throw.
  ASSERT_GE(run.output.size(), line.size());
  // The message must be the last thing printed, which shows that no later step ran.
  EXPECT_EQ(run.output.substr(run.output.size() - line.size()), line) << run.output;
  EXPECT_EQ(StoredRevision(dir), "1.12 A3");
  EXPECT_FALSE(test::Exists(dir / "theme.new"));
}

TEST(ThemeRecordUpdateRun, FailedWriteStopsTheRunWithoutStamp) {
  test::TempDir dir;
  WriteInstallationAtA3(dir);
  const Bytes old = OldThemeRecord(4);
  test::WriteFile(dir / "theme.dat", old);
  std::filesystem::create_directory(dir / "theme.new");
  ProgramRun run = RunProgram();
  // A failed write ends with 1, while a missing theme.dat ends with 0; the stamp stays at A3 in
  // both cases.
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.output.find("Updating Theme definitions: 1.10 -> 1.12 : UNABLE TO CREATE THEME.NEW\n"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(StoredRevision(dir), "1.12 A3");
  EXPECT_EQ(test::ReadFile(dir / "theme.dat"), old);
}

}  // namespace
}  // namespace kelvor
