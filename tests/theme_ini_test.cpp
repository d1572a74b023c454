/*
 * Checks the theme.ini that WriteThemeIni makes from a theme record, mostly by comparing it with a
 * stored golden file. GoldenRecord builds the input, and the fixture's Write helper stages the
 * file, commits it and reads it back. The cases then change single fields and compare the full
 * list of lines. The tests share one transaction through RungTransaction, so the fixture discards
 * its contents before and after each test. The failure test uses a transaction of its own on a
 * file system that runs out of room, and the last test reads the file with Python's configparser.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>

#include "fault_file_system.h"
#include "lib/file_errors.h"
#include "test_support.h"
#include "themes/theme_ini.h"
#include "themes/theme_record.h"
#include "themes/theme_record_update.h"

namespace kelvor {
namespace {

// The record of tests/golden/theme.ini: every byte the file shows holds its offset less 380, so a value taken from
// the wrong field shows; a few overrides give 0, 255 and false bools. Fields the file does not show hold 0xEE.
ThemeRecord GoldenRecord() {
  uint8_t bytes[kThemeRecordSize];
  std::memset(bytes, 0xEE, sizeof bytes);
  // The offsets 393 to 546 give the values 13 to 166, which fit a byte without wrapping, so no two
  // of these bytes are equal.
  for (size_t i = 393; i < 547; ++i) bytes[i] = static_cast<uint8_t>(i - 380);
  ThemeRecord r = ThemeRecord::FromBytes(bytes);
  r.SetFlagBits(0xA5);  // ASCII and LightBarYN set, ANSI and Default clear, bits 5 and 7 set
  SetStrText(r.FileName, "goldtheme");
  SetStrText(r.Name, "Golden Test Theme");
  SetStrText(r.TextPath, "/bbs/text/");
  SetStrText(r.MenuPath, "/bbs/menus/");
  SetStrText(r.ScriptPath, "/bbs/scripts/");
  SetStrText(r.OtherText, "other");
  // These overrides come after FromBytes because they replace pattern values: Colors[9] would
  // otherwise be a middling number, and both bool bytes would be nonzero and show as true.
  r.Colors[0] = 0;
  r.Colors[9] = 255;
  r.Bar_File.Active = 0;
  r.Box3.Shadow = 0;
  return r;
}

std::string GoldenText() { return test::ReadText(std::string(KELVOR_SOURCE_DIR) + "/tests/golden/theme.ini"); }

// Splits at each newline and drops it. Both "a\nb" and "a\nb\n" give two entries, so comparing
// Lines does not show whether the last newline is there; the golden test compares the raw text as
// well.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  if (start < text.size()) lines.push_back(text.substr(start));  // an unterminated last line
  return lines;
}

class ThemeIni : public ::testing::Test {
 protected:
  // The transaction outlives a single test, so work staged by an earlier one would otherwise be
  // committed along with this test's file.
  void SetUp() override { test::RungTransaction().Discard(); }
  void TearDown() override { test::RungTransaction().Discard(); }
  // Writes the record's theme.ini and commits it; returns the file.
  std::string Write(const ThemeRecord& record) {
    // EXPECT is used because the ASSERT macros return without a value, which a function returning
    // a string does not allow.
    EXPECT_EQ(WriteThemeIni(run, path, record), kFileOk);
    // kFileOk tells no more than that the file was created; a write that failed later shows up
    // here.
    EXPECT_FALSE(test::RungTransaction().IoFailed());
    // The new text is staged until the commit, so reading path before it would give the old file
    // or none.
    EXPECT_EQ(test::RungTransaction().Commit("kelvor.jnl"), 0);
    return test::ReadText(path);
  }
  // Members are built in the order they are declared: console needs output, run needs console and
  // path needs dir. Keep that order.
  test::TempDir dir;
  std::string output;
  StringConsole console{output};
  kelvor::Run run = test::RunOn(console);
  std::string path = dir / "theme.ini";
};

TEST_F(ThemeIni, GoldenRecordGivesTheGoldenFile) {
  test::WriteText(path, "an older theme.ini\n");
  const ThemeRecord record = GoldenRecord();
  const std::string text = Write(record);
  // Other tests address lines by number, so a golden file that gained or lost a line stops the
  // test here with a clear count.
  ASSERT_EQ(Lines(GoldenText()).size(), 238u);
  EXPECT_EQ(text, GoldenText());
  EXPECT_EQ(Write(record), text) << "the same record gives the same file";
}

// Each case changes the golden record; exactly the listed lines (numbered from 1) then differ from the golden file.
struct IniCase {
  const char* name;
  std::function<void(ThemeRecord&)> change;
  // Pairs of line number and full new text. An empty list means the file must equal the golden
  // one.
  std::vector<std::pair<int, std::string>> lines;
};

TEST_F(ThemeIni, ValuesReachTheirLinesOnly) {
  const std::string forty(40, 'x');
  const IniCase cases[] = {
      {"flags 0",
       [](ThemeRecord& r) { r.SetFlagBits(0); },
       {{20, "\tASCII\t\t= false"},
        {21, "\tANSI\t\t= false"},
        {22, "\tLightBarYN\t= false"},
        {59, "\tDefault = false"}}},
      {"flags 15 and higher bits",
       [](ThemeRecord& r) { r.SetFlagBits(0xFFFFFFFF); },
       {{20, "\tASCII\t\t= true"}, {21, "\tANSI\t\t= true"}, {22, "\tLightBarYN\t= true"}, {59, "\tDefault = true"}}},
      {"empty name", [](ThemeRecord& r) { SetStrText(r.Name, ""); }, {{10, "\tName\t= "}}},
      {"name of 40", [&](ThemeRecord& r) { SetStrText(r.Name, forty); }, {{10, "\tName\t= " + forty}}},
      {"bool bytes of 2",
       [](ThemeRecord& r) {
         // A byte of 2 is neither 0 nor 1 and must still show as true. Both fields are 0 in the
         // golden record, so their lines change from false.
         r.Box3.Shadow = 2;
         r.Bar_File.Active = 2;
       },
       {{138, "\tShadow\t\t= true"}, {188, "\tActive\t\t= true"}}},
      {"fields the file does not show",
       [](ThemeRecord& r) {
         SetStrText(r.FileName, "other");
         SetStrText(r.TextPath, "/x/");
         std::memset(r.Fixed397, 1, sizeof r.Fixed397);
         r.Box1.Unused1 = 1;
         std::memset(r.Bar_Msg.Carried, 1, 4);
         std::memset(r.Reserved, 1, sizeof r.Reserved);
       },
       {}},
  };
  const std::vector<std::string> golden = Lines(GoldenText());
  for (const IniCase& c : cases) {
    SCOPED_TRACE(c.name);
    ThemeRecord record = GoldenRecord();
    c.change(record);
    std::vector<std::string> expected = golden;
    for (const auto& [number, line] : c.lines) expected[number - 1] = line;
    EXPECT_EQ(Lines(Write(record)), expected);
  }
}

// A theme straight from the 1.12 A19 update shows the fixed look of box 2.
TEST_F(ThemeIni, UpdatedRecordShowsTheFixedSecondBox) {
  test::SetHeader(dir.Path(), dir.Path(), "1.12 A3");
  // One old record with 0x44, or 68, in every byte. A box 2 value copied from it would show as 68,
  // unlike the 7 and 27 expected below.
  test::WriteFile(dir / "theme.dat", test::Bytes(kOldThemeRecordSize, 0x44));
  test::Captured run = test::RunCaptured(UpdateThemeRecords);
  // A failed update leaves the old record in theme.dat, and the lines below would then be checked
  // against unconverted bytes.
  ASSERT_FALSE(run.ioFailed);
  // The vector from ReadFile lives until the end of this full expression, so the pointer stays
  // valid while FromBytes and Write run.
  const std::vector<std::string> lines = Lines(Write(ThemeRecord::FromBytes(test::ReadFile(dir / "theme.dat").data())));
  ASSERT_EQ(lines.size(), 238u);
  EXPECT_EQ(lines[112], "[Box2]");
  EXPECT_EQ(lines[125], "\tBarLow\t\t= 7");
  EXPECT_EQ(lines[128], "\tBarHighKey\t= 27");
}

TEST_F(ThemeIni, MissingDirectoryReturnsTheCodeAndWritesNothing) {
  // A file that cannot be created is reported through the return code alone: the transaction is
  // not marked as failed and has nothing staged.
  EXPECT_EQ(WriteThemeIni(run, dir / "nosuchdir/theme.ini", GoldenRecord()), kFileNotFound);
  EXPECT_FALSE(test::RungTransaction().IoFailed());
  EXPECT_TRUE(test::RungTransaction().Empty());
  EXPECT_FALSE(test::Exists(dir / "nosuchdir"));
}

// Created but not completely written: nothing takes the place of the old file and the rung must stop.
TEST_F(ThemeIni, FailedWriteAfterCreationIsAnIoFailure) {
  test::WriteText(path, "kept\n");
  test::FaultFileSystem files;
  // The text has 238 lines, so its newlines alone exceed 100 bytes and the write must fail part
  // way.
  files.LimitFileSize(100);
  // A separate transaction is needed because the limit applies to work done through this file
  // system object.
  Transaction transaction(files);
  kelvor::Run limited{test::Header(), transaction, files, console};
  EXPECT_EQ(WriteThemeIni(limited, path, GoldenRecord()), kFileOk) << "the file was created";
  EXPECT_TRUE(transaction.IoFailed());
  EXPECT_TRUE(transaction.Empty());
  EXPECT_EQ(test::ReadText(path), "kept\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1) << "no staged file left";
}

// An ordinary INI reader sees the sections and key = value pairs.
TEST_F(ThemeIni, ReadsInAnOrdinaryIniReader) {
  if (std::system("python3 -c 'import configparser' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  Write(GoldenRecord());
  // Turning interpolation off keeps a percent sign literal, optionxform = str makes key lookups
  // respect case, and latin-1 can decode any byte value.
  const std::string script =
      "import configparser, sys\n"
      "c = configparser.ConfigParser(interpolation=None)\n"
      "c.optionxform = str\n"
      "c.read(sys.argv[1], encoding='latin-1')\n"
      "print(','.join(c.sections()))\n"
      "for s, k in [('Info','Name'), ('Info','Author'), ('Info','Order'), ('Flags','ASCII'), ('Flags','ANSI'),\n"
      "             ('Fallback','Prompt'), ('Fallback','Default'), ('Input','LeftAttr'), ('Colors','9'),\n"
      "             ('Box2','HeaderType'), ('Box3','Shadow'), ('Bar_Viewer','HighChar')]:\n"
      "    print(s + '.' + k + '=' + c.get(s, k))\n";
  test::WriteText(dir / "read_ini.py", script);
  // Python's error output joins the captured text, so a traceback appears in the failure message.
  FILE* p = ::popen(("python3 " + (dir / "read_ini.py") + " " + path + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[1024];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << out;
  // The numbers follow from the offsets: LeftAttr 14 is offset 394, HighChar 82 is offset 462 and
  // HeaderType 128 is offset 508, each less 380.
  EXPECT_EQ(out,
            "Info,Flags,Fallback,Input,Colors,Box1,Box2,Box3,Box4,Bar_Voting,Bar_File,Bar_Msg,Bar_Gallery,"
            "Bar_Viewer\n"
            "Info.Name=Golden Test Theme\n"
            "Info.Author=\n"
            "Info.Order=1\n"
            "Flags.ASCII=true\n"
            "Flags.ANSI=false\n"
            "Fallback.Prompt=\n"
            "Fallback.Default=false\n"
            "Input.LeftAttr=14\n"
            "Colors.9=255\n"
            "Box2.HeaderType=128\n"
            "Box3.Shadow=false\n"
            "Bar_Viewer.HighChar=82\n");
}

}  // namespace
}  // namespace kelvor
