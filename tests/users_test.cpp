/*
 * Checks the two user record conversions byte by byte, then runs them inside the updater. The
 * first half builds old records in memory, converts them as users.dat and compares the result with
 * an expected record put together independently from a table of offsets. The second half lays out
 * a small installation, runs RunUpdater on it and looks at the printed text, the exit code, the
 * stamp in kelvor.dat and the files left behind. The steps are linked: the conversion to A39
 * leaves a password pending in plain form, and the one to A40 stores it upper-cased and clears it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/ladder.h"
#include "driver/updater.h"
#include "lib/bytes.h"
#include "lib/dates.h"
#include "lib/journal.h"
#include "record_conversion_cases.h"
#include "test_support.h"
#include "users/event_record.h"
#include "users/password_data.h"
#include "users/server_record.h"
#include "users/user_record.h"
#include "users/user_record_a39.h"
#include "users/user_record_a40.h"

namespace kelvor {
namespace {

using test::Bytes;
using test::Origin;
using test::RawFrom;
using test::TextFrom;

constexpr size_t kUser = kUserRecordSize;

// The A39 record, field by field, as filled from the old record. The password structure at 8, the dates at 1008,
// 1013, 1235 and 1239 and the zero int32 at 1408 are checked apart.
std::vector<Origin> A39Layout() {
  // RawFrom takes new offset, old offset and length; TextFrom takes new offset and capacity, then
  // old offset and capacity. A capacity leaves out the length byte, so the text at 109 with
  // capacity 30 takes 31 bytes and the next one starts at 140.
  std::vector<Origin> l = {
      RawFrom(0, 0, 4),           RawFrom(4, 4, 4),           TextFrom(109, 30, 8, 30), TextFrom(140, 30, 39, 30),
      TextFrom(171, 30, 86, 30),  TextFrom(202, 25, 117, 25), TextFrom(228, 9, 143, 9), TextFrom(238, 15, 153, 15),
      TextFrom(254, 15, 169, 15), RawFrom(270, 185, 4),       RawFrom(274, 189, 1),     TextFrom(275, 60, 190, 60),
  };
  // With its length byte each text takes 61 bytes. The last one moves from 800 to 885 and ends at
  // 945, right before the text at 946.
  for (uint32_t i = 0; i < 10; ++i) l.push_back(TextFrom(336 + 61 * i, 60, 251 + 61 * i, 60));
  // Bytes in the gaps between old offsets do not travel: after the two bytes at 1086 the next ones
  // taken are at 1090. Two texts also gain room here, from 20 to 45 characters at 1047 and from 50
  // to 80 at 1093.
  const std::vector<Origin> rest = {
      TextFrom(946, 30, 861, 30),  TextFrom(977, 20, 892, 20),  RawFrom(998, 913, 4),
      RawFrom(1002, 917, 4),       RawFrom(1006, 921, 2),       RawFrom(1012, 932, 1),
      TextFrom(1017, 20, 942, 20), TextFrom(1038, 4, 963, 4),   RawFrom(1043, 968, 4),
      TextFrom(1047, 45, 972, 20), TextFrom(1093, 80, 993, 50), RawFrom(1243, 1052, 4),
      RawFrom(1247, 1056, 2),      RawFrom(1249, 1058, 2),      RawFrom(1251, 1060, 2),
      RawFrom(1253, 1062, 24),     RawFrom(1277, 1086, 2),      RawFrom(1279, 1090, 2),
      RawFrom(1281, 1100, 2),      RawFrom(1283, 1102, 2),      RawFrom(1285, 1104, 2),
      RawFrom(1287, 1106, 2),      RawFrom(1289, 1108, 20),     RawFrom(1388, 1128, 1),
      RawFrom(1389, 1129, 1),      RawFrom(1390, 1130, 1),      RawFrom(1391, 1131, 4),
      RawFrom(1395, 1135, 7),      RawFrom(1402, 1146, 1),      RawFrom(1403, 1148, 1),
      RawFrom(1404, 1149, 4),      TextFrom(1412, 15, 70, 15),  // PendingPassword
  };
  l.insert(l.end(), rest.begin(), rest.end());
  return l;
}

// Kind 0 and the characters, zero up to the end: the expected content of a PasswordData.
Bytes PasswordBytes(const std::string& characters) {
  // There is no length byte: for "secret" byte 0 is the kind, bytes 1 to 6 are the letters and the
  // rest is zero. The characters must fit in kPasswordDataSize - 1, as the copy does not check.
  Bytes p(kPasswordDataSize, 0);
  std::copy(characters.begin(), characters.end(), p.begin() + 1);
  return p;
}
// The range is not checked: at + n must not pass the end of rec.
Bytes Slice(const Bytes& rec, size_t at, size_t n) { return Bytes(rec.begin() + at, rec.begin() + at + n); }

const test::ConversionCase kA39Case{
    .name = "users to A39",
    .run = ConvertUsersToA39,
    .label = "Updating User records to 1.12 : ",
    .oldName = "users.dat",
    .newName = "users.new",
    .oldSize = kUser,
    .newSize = kUser,
    .notFoundText = "No database found",
    .openFailText = "UNABLE TO OPEN USERS.DAT",
    .createFailText = "UNABLE TO CREATE USERS.NEW",
    .readFailText = "UNABLE TO READ USERS.DAT",
    .writeFailText = "UNABLE TO WRITE USERS.NEW",
};
// Files, sizes and texts are those of kA39Case, so the printed output does not tell which of the
// two conversions ran.
const test::ConversionCase kA40Case{
    .name = "users to A40",
    .run = ConvertUsersToA40,
    .label = "Updating User records to 1.12 : ",
    .oldName = "users.dat",
    .newName = "users.new",
    .oldSize = kUser,
    .newSize = kUser,
    .notFoundText = "No database found",
    .openFailText = "UNABLE TO OPEN USERS.DAT",
    .createFailText = "UNABLE TO CREATE USERS.NEW",
    .readFailText = "UNABLE TO READ USERS.DAT",
    .writeFailText = "UNABLE TO WRITE USERS.NEW",
};

TEST(UserRecordsToA39, EveryFieldLandsAtItsNewOffsetAndNothingElse) {
  const auto layout = A39Layout();
  // 255: texts cut to their capacity (a length above the old capacity too); 3: garbage behind the text stays
  // behind; 0: empty texts.
  for (uint8_t textLength : {255, 3, 0}) {
    SCOPED_TRACE(int(textLength));
    Bytes old = test::PatternRecord(kUser, layout, textLength);
    // The layout leaves the four dates out, so they get known values here and their converted
    // forms are written into expected below.
    PutStr(old.data() + 923, 8, "12/31/99");
    PutStr(old.data() + 933, 8, "01/01/70");
    PutU32(old.data() + 1044, 0x28210000);  // 2000-01-01 00:00:00
    PutU32(old.data() + 1048, 0);

    Bytes expected = test::ExpectedRecord(kUser, layout, old);
    // The old password is a text of at most 15 characters with its length byte at 70, so its
    // characters start at 71. In the new structure at 8 the kind comes first and they start at 9.
    // A length of 255 is cut to 15; 3 and 0 stay as they are.
    const uint8_t passwordLength = std::min<uint8_t>(textLength, 15);
    std::copy_n(old.begin() + 71, passwordLength, expected.begin() + 9);
    // The first two are Julian day numbers: 2451544 is 1999-12-31 and 2440588 is 1970-01-01. The
    // other two are seconds since 1970.
    PutI32(expected.data() + 1008, 2451544);
    PutI32(expected.data() + 1013, 2440588);
    PutI32(expected.data() + 1235, 946684800);
    PutI32(expected.data() + 1239, 312768000);

    Bytes got = test::ConvertFile(ConvertUsersToA39, "users.dat", old);
    EXPECT_EQ(test::Differences(got, expected), "");
  }
}

TEST(UserRecordsToA39, DatesConvertOrBecomeZero) {
  struct DateTextCase {
    const char* text;
    const char* behind;  // bytes after the text's length, inside the field
    JulianDay expected;
  };
  // Month 13 gives no date, while day 30 of February is accepted and counted on. In the last case
  // the length ends the text before "/99"; reading past it would give 1999 instead of 2000.
  const DateTextCase texts[] = {
      {"12/31/99", "", 2451544}, {"", "", 0},         {"        ", "", 0},
      {"00/00/00", "", 0},       {"13/01/99", "", 0}, {"02/30/99", "", 2451240},  // counts on into March: 1999-03-02
      {"12/31", "/99", 2451910},  // read by content: no year, so 2000-12-31
  };
  struct PackedCase {
    uint32_t packed;
    UnixTime expected;
  };
  // The high half holds the date as years since 1980, month and day, the low half the time with
  // seconds halved. 0x8C3D is hour 17, minute 33 and 29 times two seconds. In 0 both month and day
  // are 0, which counts back from January 1980 to 1979-11-30.
  const PackedCase packed[] = {
      {0, 312768000},  // unpacks as 1979-11-30, not as no date
      {0x28210000, 946684800},
      {0x28218C3D, 946684800 + 17 * 3600 + 33 * 60 + 58},  // 2000-01-01 17:33:58
  };

  std::vector<Bytes> records;
  for (const auto& t : texts) {
    Bytes rec(kUser, 0);
    for (uint32_t at : {923u, 933u}) {
      PutStr(rec.data() + at, 8, t.text);
      std::string behind = t.behind;
      // Skips the length byte and the text, so for "12/31" the extra bytes land on characters 6 to
      // 8 and fill the field.
      std::copy(behind.begin(), behind.end(), rec.begin() + at + 1 + std::string(t.text).size());
    }
    records.push_back(rec);
  }
  for (const auto& p : packed) {
    Bytes rec(kUser, 0);
    PutU32(rec.data() + 1044, p.packed);
    PutU32(rec.data() + 1048, p.packed);
    records.push_back(rec);
  }
  Bytes got = test::ConvertFile(ConvertUsersToA39, "users.dat", test::Concat(records));
  ASSERT_EQ(got.size(), records.size() * kUser);
  // Runs on through both loops, which must therefore read the records in the order they were
  // added: texts first, then packed dates.
  size_t i = 0;
  for (const auto& t : texts) {
    Bytes rec = test::RecordAt(got, i++, kUser);
    EXPECT_EQ(GetI32(rec.data() + 1008), t.expected) << '"' << t.text << '"';
    EXPECT_EQ(GetI32(rec.data() + 1013), t.expected) << '"' << t.text << '"';
  }
  for (const auto& p : packed) {
    Bytes rec = test::RecordAt(got, i++, kUser);
    EXPECT_EQ(GetI32(rec.data() + 1235), p.expected) << std::hex << p.packed;
    EXPECT_EQ(GetI32(rec.data() + 1239), p.expected) << std::hex << p.packed;
  }
}

TEST(UserRecordsToA39, PasswordMovesAsItStandsAndStaysPending) {
  // Lower case must survive this conversion, since upper-casing belongs to the one to A40. The
  // third password fills all 15 characters. A hex escape swallows any hex digits that follow it,
  // so the character after \xFF must not be one.
  const std::string passwords[] = {"", "secret", "abcdefghijklmno", "p\xE4\xFF!"};
  std::vector<Bytes> records;
  for (const auto& p : passwords) {
    Bytes rec(kUser, 0xEE);  // garbage behind the password's length must not travel
    PutStr(rec.data() + 70, 15, p);
    records.push_back(rec);
  }
  Bytes got = test::ConvertFile(ConvertUsersToA39, "users.dat", test::Concat(records));
  ASSERT_EQ(got.size(), records.size() * kUser);
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(passwords[i]);
    Bytes rec = test::RecordAt(got, i, kUser);
    EXPECT_EQ(Slice(rec, kUserPassword, kPasswordDataSize), PasswordBytes(passwords[i]));
    // A length byte and 15 characters, with zeros behind the text where the old record had 0xEE.
    Bytes pending(16, 0);
    PutStr(pending.data(), 15, passwords[i]);
    EXPECT_EQ(Slice(rec, kUserPendingPassword, 16), pending);
    EXPECT_EQ(GetI32(rec.data() + 1408), 0);
  }
}

TEST(UserRecordsToA39, FailuresAndPartialRecords) {
  test::ExpectFailurePaths(kA39Case);
  test::ExpectWholeRecordsOnly(kA39Case);
}

TEST(StorePassword, UpperCasesAndFillsTheWholeStructure) {
  struct Case {
    std::string password, stored;
  };
  const Case cases[] = {
      {"", ""},
      {"secret", "SECRET"},
      {"MiXed-12z", "MIXED-12Z"},
      {"p\xE4\xFFx", "P\xE4\xFFX"},                    // bytes from 128 up stay as they are
      {std::string(120, 'q'), std::string(100, 'Q')},  // more than the structure holds is cut
  };
  for (const auto& c : cases) {
    // The 0xEE filling shows whether the unused rest of the structure is really zeroed, and the
    // one extra byte shows a write past its end.
    Bytes dest(kPasswordDataSize + 1, 0xEE);
    StorePassword(c.password, dest.data());
    EXPECT_EQ(Slice(dest, 0, kPasswordDataSize), PasswordBytes(c.stored)) << c.password;
    EXPECT_EQ(dest[kPasswordDataSize], 0xEE);  // nothing written past the structure
  }
}

TEST(UserRecordsToA40, PendingPasswordsAreStoredUpperCasedAndCleared) {
  struct Case {
    std::string pending;  // empty: length byte 0 with garbage behind it
    std::string stored;
  };
  const Case cases[] = {
      {"secret", "SECRET"},
      {"abcdefghijklmnO", "ABCDEFGHIJKLMNO"},
      {"p\xE4\xFFx", "P\xE4\xFFX"},
      {"", ""},  // counts as empty: the record stays byte for byte, Password and the garbage included
  };
  std::vector<Bytes> records;
  for (const auto& c : cases) {
    Bytes rec = test::PatternRecord(kUser, {}, 0);
    // Length and characters are put in by hand so that the pattern bytes behind the text stay. For
    // the empty case only the length byte changes, which leaves garbage that must not be taken for
    // a password.
    rec[kUserPendingPassword] = static_cast<uint8_t>(c.pending.size());
    std::copy(c.pending.begin(), c.pending.end(), rec.begin() + kUserPendingPassword + 1);
    records.push_back(rec);
  }
  Bytes got = test::ConvertFile(ConvertUsersToA40, "users.dat", test::Concat(records));
  ASSERT_EQ(got.size(), records.size() * kUser);
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(cases[i].pending);
    Bytes expected = records[i];
    // An empty pending password must leave the stored one alone. After the first run each one is
    // empty, so storing it would wipe the passwords on the next run.
    if (!cases[i].pending.empty()) {
      Bytes password = PasswordBytes(cases[i].stored);
      std::copy(password.begin(), password.end(), expected.begin() + kUserPassword);
      std::fill_n(expected.begin() + kUserPendingPassword, 16, 0);
    }
    EXPECT_EQ(test::Differences(test::RecordAt(got, i, kUser), expected), "");
  }

  // Every PendingPassword is empty now: a second run changes nothing.
  Bytes again = test::ConvertFile(ConvertUsersToA40, "users.dat", got);
  EXPECT_EQ(test::Differences(again, got), "");
}

TEST(UserRecordsToA40, FailuresAndPartialRecords) {
  test::ExpectFailurePaths(kA40Case);
  test::ExpectWholeRecordsOnly(kA40Case);
}

// ---- The conversions in the driver's ladder ----

// Stands in for the conversions of the other record files.
Outcome PassesUntouched(kelvor::Run&) { return Outcome::Success(); }

// Rung 1.12 A37 with the conversions of the other record files standing in.
Ladder RungA37() {
  // Steps run in the order listed, which is the order of the printed lines the tests below expect.
  // With kEachMustSucceed a failed step keeps the stamp from being written.
  return Ladder{
      .rungs = {{.accepts = {"1.12 A37"},
                 .steps = {test::Unplanned(PassesUntouched),
                           {ConvertUsersToA39, PlanUsersToA39},
                           test::Unplanned(PassesUntouched),
                           test::Unplanned(PassesUntouched),
                           {ConvertServers, PlanServers},
                           {ConvertEvents, PlanEvents}},
                 .outcomes = Outcomes::kEachMustSucceed,
                 .stamp = "1.12 A39"}},
  };
}

// The order is shared with the sizes in MakeInstallation and with the indices the tests use, such
// as before[2] for users.dat; change them together.
const char* const kRecordFiles[] = {"fbases.dat", "mbases.dat", "users.dat", "event.dat", "servers.dat"};

// An installation at `version` with the five record files in data/; returns their contents.
std::vector<Bytes> MakeInstallation(const test::TempDir& dir, const std::string& version, size_t users = 2) {
  // SetHeader fills the shared header that the next line writes out as kelvor.dat, so it has to
  // come first.
  test::SetHeader(dir.Path(), dir / "data/", version);
  test::WriteFile(dir / "kelvor.dat", Bytes(test::Header().bytes.begin(), test::Header().bytes.end()));
  std::vector<Bytes> contents;
  const size_t sizes[] = {100, 100, users * kUser, 2 * 412, 2 * 128};
  for (size_t i = 0; i < 5; ++i) {
    Bytes b(sizes[i]);
    // Adding i makes the files differ from each other: users.dat starts 2, 9, 16 and event.dat 3,
    // 10, 17. A file swapped for another is then noticed.
    for (size_t j = 0; j < b.size(); ++j) b[j] = static_cast<uint8_t>(j * 7 + i);
    test::WriteFile(dir / "data/" + kRecordFiles[i], b);
    contents.push_back(b);
  }
  return contents;
}

// The path is relative, so this works only while the test's directory is the current one. The
// stamp is a text at the very start of the file, and a version such as "1.12 A37" fills its 8
// characters.
std::string Stamp() { return GetStr(test::ReadFile("kelvor.dat").data(), 8); }

void ExpectRecordFilesUnchanged(const test::TempDir& dir, const std::vector<Bytes>& contents) {
  for (size_t i = 0; i < 5; ++i)
    EXPECT_EQ(test::ReadFile(dir / "data/" + kRecordFiles[i]), contents[i]) << kRecordFiles[i];
  // Besides the contents, no half-made output file and no journal may be left. A test that puts
  // something under one of these names must remove it before calling this.
  for (const char* name : {"users.new", "servers.new", "event.new"}) EXPECT_FALSE(test::Exists(dir / "data/" + name));
  EXPECT_FALSE(test::Exists(dir / kJournalFileName));
}

const char* const kArgs[] = {"kelvor-upgrade"};

TEST(RungA37, ConvertsAndSwapsTheRecordFilesThenStamps) {
  test::TempDir dir;
  auto before = MakeInstallation(dir, "1.12 A37");
  std::string out;
  int code;
  {
    StringConsole console(out);
    code = RunUpdater(1, kArgs, RungA37(), ProcessFileSystem(), console, test::RungTransaction());
  }
  EXPECT_EQ(code, 0);
  // One unbroken piece of text, so it also checks that the steps standing in print nothing between
  // these lines.
  EXPECT_NE(out.find("Updating User records to 1.12 : Success\n"
                     "Updating Server records to 1.12 : Success\n"
                     "Updating Event records to 1.12 : Success\n"
                     "\nComplete!\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(Stamp(), "1.12 A39");
  EXPECT_EQ(test::ReadFile(dir / "data/fbases.dat"), before[0]);
  EXPECT_EQ(test::ReadFile(dir / "data/mbases.dat"), before[1]);
  EXPECT_EQ(test::ReadFile(dir / "data/users.dat").size(), 2 * kUser);
  // A user record keeps its size, so only the contents show that it was converted. Events grow
  // from 412 to 640 bytes a record and servers from 128 to 384.
  EXPECT_NE(test::ReadFile(dir / "data/users.dat"), before[2]);
  EXPECT_EQ(test::ReadFile(dir / "data/event.dat").size(), 2 * 640u);
  EXPECT_EQ(test::ReadFile(dir / "data/servers.dat").size(), 2 * 384u);
  for (const char* name : {"users.new", "servers.new", "event.new"}) EXPECT_FALSE(test::Exists(dir / "data/" + name));
}

TEST(RungA37, UserConversionThatCannotOpenUsersDatStopsTheRungUnstamped) {
  test::TempDir dir;
  auto before = MakeInstallation(dir, "1.12 A37");
  std::filesystem::remove(dir / "data/users.dat");
  // A directory under the name makes opening fail while the name still exists; a file that is not
  // there has a text of its own, "No database found".
  std::filesystem::create_directory(dir / "data/users.dat");
  std::string out;
  int code;
  {
    StringConsole console(out);
    code = RunUpdater(1, kArgs, RungA37(), ProcessFileSystem(), console, test::RungTransaction());
  }
  // Failing to open the old file still ends the run with 0, unlike failing to create or write the
  // new one, which gives 1 in the next test.
  EXPECT_EQ(code, 0);
  // The rung stops at the users: servers and events never run, and the closing lines still follow.
  EXPECT_EQ(out,
            "\nKelvor BBS Data File Updater v1.12 A47\n\n"
            "Current data file version.....: v1.12 A37\n"
            "Latest data file revision is..: v1.12 A47\n\n"
            "Updating User records to 1.12 : UNABLE TO OPEN USERS.DAT\n"
            "\nComplete!\n\n"
            "NOTE: Steps from UPGRADE.TXT must also be followed. You may need to perform\n"
            "      additional steps depending on the version you are upgrading from.\n");
  EXPECT_EQ(Stamp(), "1.12 A37");
  // Index 2 is left out because users.dat is a directory here.
  for (size_t i : {0, 1, 3, 4})
    EXPECT_EQ(test::ReadFile(dir / "data/" + kRecordFiles[i]), before[i]) << kRecordFiles[i];
}

TEST(RungA37, UserConversionThatCannotWriteUsersNewEndsTheRunWithNothingChanged) {
  struct Case {
    const char* name;
    bool newIsDirectory;
    int64_t fileSizeLimit;  // 0: none
    const char* line;
  };
  // A directory named users.new blocks the creation. In the second case the file can be created,
  // but 50 records are far more than 4096 bytes, so a later write fails.
  const Case cases[] = {
      {"users.new cannot be created", true, 0, "UNABLE TO CREATE USERS.NEW"},
      {"write fails part-way", false, 4096, "UNABLE TO WRITE USERS.NEW"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto before = MakeInstallation(dir, "1.12 A37", 50);  // users.new spans two output buffers
    if (c.newIsDirectory) std::filesystem::create_directory(dir / "data/users.new");
    std::string out;
    {
      // Declared before the transaction that refers to it, so it is destroyed after it.
      test::FaultFileSystem files;
      if (c.fileSizeLimit) files.LimitFileSize(c.fileSizeLimit);
      Transaction transaction(files);
      StringConsole console(out);
      EXPECT_EQ(RunUpdater(1, kArgs, RungA37(), files, console, transaction), 1);
      EXPECT_TRUE(transaction.Empty());
    }
    EXPECT_NE(
        out.find("Updating User records to 1.12 : " + std::string(c.line) + "\n" + std::string(kStoppedLine) + "\n"),
        std::string::npos)
        << out;
    EXPECT_EQ(Stamp(), "1.12 A37");
    // The directory is the test's own and would fail the check for leftover files.
    if (c.newIsDirectory) std::filesystem::remove(dir / "data/users.new");
    ExpectRecordFilesUnchanged(dir, before);
  }
}

TEST(PasswordMode, StoresThePendingPasswordsWithoutStamping) {
  test::TempDir dir;
  MakeInstallation(dir, "1.12 A40");
  // Replaces the patterned users.dat, whose bytes would count as pending passwords. The first
  // record has one pending and the second, all zero, has none.
  Bytes users(2 * kUser, 0);
  PutStr(users.data() + kUserPendingPassword, 15, "secret");
  test::WriteFile(dir / "data/users.dat", users);
  // The mixed case checks that the argument is recognised whatever its letter case.
  const char* const args[] = {"kelvor-upgrade", "PassWord"};
  std::string out;
  int code;
  {
    StringConsole console(out);
    code = RunUpdater(2, args, StandardLadder(), ProcessFileSystem(), console, test::RungTransaction());
  }
  EXPECT_EQ(code, 0);
  // The whole output is compared: in this mode the run ends after the Success line, without
  // "Complete!" or the note about UPGRADE.TXT.
  EXPECT_EQ(out,
            "\nKelvor BBS Data File Updater v1.12 A47\n\n"
            "Current data file version.....: v1.12 A40\n"
            "Latest data file revision is..: v1.12 A47\n\n"
            "Updating User records to 1.12 : Success\n");
  Bytes got = test::ReadFile(dir / "data/users.dat");
  ASSERT_EQ(got.size(), 2 * kUser);
  EXPECT_EQ(Slice(got, kUserPassword, kPasswordDataSize), PasswordBytes("SECRET"));
  EXPECT_EQ(got[kUserPendingPassword], 0);
  EXPECT_FALSE(test::Exists(dir / "data/users.new"));
  EXPECT_EQ(Stamp(), "1.12 A40");
}

}  // namespace
}  // namespace kelvor
