#include "areas/scan_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fault_file_system.h"
#include "lib/bytes.h"
#include "lib/dates.h"
#include "test_support.h"

namespace kelvor {
namespace {

using test::Bytes;

constexpr const char* kLabel = "Updating Msg/File scan settings to 1.12 : ";

// users.dat of pre-1.12 user records holding the given permanent numbers, plus a stray trailing piece that is no
// user.
Bytes UsersFile(const std::vector<int32_t>& numbers) {
  Bytes file;
  for (int32_t n : numbers) {
    Bytes rec(1536, 0x5A);
    PutI32(rec.data(), n);
    file.insert(file.end(), rec.begin(), rec.end());
  }
  file.insert(file.end(), 100, 0x77);
  return file;
}

void AddMsgBase(Bytes& file, const std::string& path, const std::string& name, uint8_t def1, uint8_t def2) {
  Bytes rec(640, 0);
  PutStr(rec.data() + 116, 40, name);
  PutStr(rec.data() + 157, 80, path);
  rec[485] = def1;
  rec[486] = def2;
  file.insert(file.end(), rec.begin(), rec.end());
}

void AddFileBase(Bytes& file, const std::string& name, uint8_t def) {
  Bytes rec(495, 0);
  PutStr(rec.data() + 104, 40, name);
  rec[454] = def;
  file.insert(file.end(), rec.begin(), rec.end());
}

// One new scan record: the permanent number, then the settings.
void AddScan(Bytes& file, int32_t user, const Bytes& settings) {
  uint8_t n[4];
  PutI32(n, user);
  file.insert(file.end(), n, n + 4);
  file.insert(file.end(), settings.begin(), settings.end());
}

Bytes Dos(uint8_t scan, uint32_t date) {
  Bytes b(5);
  b[0] = scan;
  PutU32(b.data() + 1, date);
  return b;
}

class ScanSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "data");
    std::filesystem::create_directories(dir / "msgs");
    test::SetHeader(dir.Path(), dir / "data/", "1.12 A19");
  }
  std::string Data(const std::string& name) const { return dir / ("data/" + name); }
  std::string Msgs(const std::string& name) const { return dir / ("msgs/" + name); }
  void WriteLists(const Bytes& users, const Bytes& msgBases, const Bytes& fileBases) const {
    test::WriteFile(Data("users.dat"), users);
    test::WriteFile(Data("mbases.dat"), msgBases);
    test::WriteFile(Data("fbases.dat"), fileBases);
  }
  test::TempDir dir;
};

TEST_F(ScanSettings, MessageBasesKeepOldSettingsAndFillDefaults) {
  const std::vector<int32_t> users = {1001, -7, 0};
  Bytes msgBases;
  AddMsgBase(msgBases, dir / "msgs/", "plain", 1, 0);    // old file: two records and a stray byte
  AddMsgBase(msgBases, dir / "msgs/", "forced", 2, 0);   // the first setting is forced to 2
  AddMsgBase(msgBases, dir / "msgs/", "nofile", 0, 1);   // no old scan file: defaults for all
  AddMsgBase(msgBases, dir / "msgs/", "surplus", 0, 2);  // more old records than users
  WriteLists(UsersFile(users), msgBases, {});
  test::WriteFile(Msgs("plain.scn"), {0, 0, 1, 1, 9});
  test::WriteFile(Msgs("forced.scn"), {0, 0, 1, 1});
  test::WriteFile(Msgs("surplus.scn"), {3, 3, 4, 4, 5, 5, 6, 6, 7, 7});

  auto run = test::RunCaptured(ConvertScanSettings);
  EXPECT_TRUE(run.result);
  EXPECT_EQ(run.output, std::string(kLabel) + "OK\n");

  struct Case {
    const char* name;
    std::vector<Bytes> settings;
  } cases[] = {
      {"plain", {{0, 0}, {1, 1}, {1, 0}}},
      {"forced", {{2, 0}, {2, 1}, {2, 0}}},
      {"nofile", {{0, 1}, {0, 1}, {0, 1}}},
      {"surplus", {{3, 2}, {4, 2}, {5, 2}}},
  };
  for (const auto& c : cases) {
    Bytes expected;
    for (size_t i = 0; i < users.size(); ++i) AddScan(expected, users[i], c.settings[i]);
    EXPECT_EQ(test::ReadFile(Msgs(std::string(c.name) + ".scn")), expected) << c.name;
    EXPECT_FALSE(test::Exists(Msgs(std::string(c.name) + ".newscn"))) << c.name;
  }
}

// Users are converted in blocks of thousands: an old file that ends in a later block than the first gives its
// records to the users up to its end and the defaults after it, across the block boundaries.
TEST_F(ScanSettings, LongUserFileKeepsOrderAcrossBlocks) {
  constexpr int32_t kUsers = 16384 + 8;
  constexpr int32_t kOldRecords = 16384 + 3;
  std::vector<int32_t> users(kUsers);
  for (int32_t i = 0; i < kUsers; ++i) users[i] = 100000 + 3 * i;
  Bytes msgBases;
  AddMsgBase(msgBases, dir / "msgs/", "long", 0, 2);  // the second setting is forced to 2
  WriteLists(UsersFile(users), msgBases, {});
  Bytes old;
  for (int32_t i = 0; i < kOldRecords; ++i) old.insert(old.end(), {uint8_t(i % 251), uint8_t(i % 7)});
  test::WriteFile(Msgs("long.scn"), old);

  auto run = test::RunCaptured(ConvertScanSettings);
  EXPECT_TRUE(run.result);
  Bytes expected;
  for (int32_t i = 0; i < kUsers; ++i)
    AddScan(expected, users[i], i < kOldRecords ? Bytes{uint8_t(i % 251), 2} : Bytes{0, 2});
  EXPECT_EQ(test::ReadFile(Msgs("long.scn")), expected);
}

TEST_F(ScanSettings, FileBasesTurnDefaultTwoIntoOneAndDateNewRecordsNow) {
  const std::vector<int32_t> users = {501, 502, 503};
  Bytes fileBases;
  AddFileBase(fileBases, "two", 2);
  AddFileBase(fileBases, "zero", 0);
  WriteLists(UsersFile(users), {}, fileBases);
  Bytes oldTwo = Dos(2, 0x12345678);
  Bytes second = Dos(0, 0);
  oldTwo.insert(oldTwo.end(), second.begin(), second.end());
  test::WriteFile(Data("two.scn"), oldTwo);

  const DosDateTime before = CurrentDosDateTime();
  auto run = test::RunCaptured(ConvertScanSettings);
  const DosDateTime after = CurrentDosDateTime();
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.output, std::string(kLabel) + "OK\n");

  const Bytes two = test::ReadFile(Data("two.scn"));
  ASSERT_EQ(two.size(), 27u);
  Bytes expectedHead;
  AddScan(expectedHead, 501, Dos(2, 0x12345678));  // old values as they stand, 2 included
  AddScan(expectedHead, 502, Dos(0, 0));
  EXPECT_EQ(Bytes(two.begin(), two.begin() + 18), expectedHead);
  EXPECT_EQ(GetI32(&two[18]), 503);
  EXPECT_EQ(two[22], 1);  // the default 2 becomes 1
  const DosDateTime stamped = GetU32(&two[23]);
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);

  const Bytes zero = test::ReadFile(Data("zero.scn"));
  ASSERT_EQ(zero.size(), 27u);
  for (size_t i = 0; i < users.size(); ++i) {
    EXPECT_EQ(GetI32(&zero[9 * i]), users[i]);
    EXPECT_EQ(zero[9 * i + 4], 0);
    EXPECT_EQ(GetU32(&zero[9 * i + 5]), stamped);  // one clock reading for the whole base
  }
}

TEST_F(ScanSettings, EmptyUserFileGivesEmptyScanFiles) {
  Bytes msgBases, fileBases;
  AddMsgBase(msgBases, dir / "msgs/", "general", 1, 1);
  AddFileBase(fileBases, "uploads", 1);
  test::WriteFile(Data("users.dat"), {});
  test::WriteFile(Data("mbases.dat"), msgBases);
  test::WriteFile(Data("fbases.dat"), fileBases);
  test::WriteFile(Msgs("general.scn"), {1, 1, 0, 0});
  test::WriteFile(Data("uploads.scn"), {1, 0, 0, 0, 0});

  auto run = test::RunCaptured(ConvertScanSettings);
  EXPECT_TRUE(run.result);
  EXPECT_TRUE(test::Exists(Msgs("general.scn")));
  EXPECT_TRUE(test::ReadFile(Msgs("general.scn")).empty());
  EXPECT_TRUE(test::Exists(Data("uploads.scn")));
  EXPECT_TRUE(test::ReadFile(Data("uploads.scn")).empty());
}

TEST_F(ScanSettings, MissingListFailsWithoutTouchingAnything) {
  for (const char* missing : {"users.dat", "mbases.dat", "fbases.dat"}) {
    Bytes msgBases;
    AddMsgBase(msgBases, dir / "msgs/", "general", 1, 1);
    WriteLists(UsersFile({1}), msgBases, {});
    test::WriteFile(Msgs("general.scn"), {0, 0});
    std::filesystem::remove(Data(missing));

    auto run = test::RunCaptured(ConvertScanSettings);
    EXPECT_FALSE(run.result) << missing;
    EXPECT_FALSE(run.ioFailed) << missing;  // the driver prints its own three lines
    EXPECT_EQ(run.output, kLabel) << missing;
    EXPECT_EQ(test::ReadFile(Msgs("general.scn")), Bytes({0, 0})) << missing;
    EXPECT_FALSE(test::Exists(Msgs("general.newscn"))) << missing;
  }
}

// A new scan file that cannot be created: a base with no old scan file (its directory is missing) is skipped and
// the step goes on; a base whose old scan file exists stops the rung, since that file would be read as new records by
// every later run.
TEST_F(ScanSettings, NewScanFileThatCannotBeCreated) {
  struct Case {
    const char* what;
    bool oldFileExists;
  };
  for (const Case c : {Case{"no old scan file", false}, Case{"an old scan file", true}}) {
    SCOPED_TRACE(c.what);
    Bytes msgBases, fileBases;
    AddMsgBase(msgBases, dir / "msgs/", "general", 1, 1);
    AddMsgBase(msgBases, dir / "gone/", "lost", 1, 1);
    AddFileBase(fileBases, "uploads", 1);
    WriteLists(UsersFile({7}), msgBases, fileBases);
    test::WriteFile(Msgs("general.scn"), {0, 0});
    test::WriteFile(Data("uploads.scn"), {0, 0, 0, 0, 0});
    std::filesystem::remove_all(dir / "gone");
    if (c.oldFileExists) {
      test::WriteFile(dir / "gone/lost.scn", {3, 3});
      std::filesystem::create_directory(dir / "gone/lost.newscn");  // in the way of the new file
    }

    auto run = test::RunCaptured(ConvertScanSettings);
    if (c.oldFileExists) {
      EXPECT_FALSE(run.result);
      EXPECT_TRUE(run.ioFailed);
      EXPECT_EQ(run.output, std::string(kLabel) + "CANNOT CREATE NEW SCAN FILE\n");
      // Nothing of the rung is committed: the bases before and after the failing one keep their old files.
      EXPECT_EQ(test::ReadFile(Msgs("general.scn")), Bytes({0, 0}));
      EXPECT_EQ(test::ReadFile(Data("uploads.scn")), Bytes({0, 0, 0, 0, 0}));
      EXPECT_EQ(test::ReadFile(dir / "gone/lost.scn"), Bytes({3, 3}));
    } else {
      EXPECT_TRUE(run.result);
      EXPECT_FALSE(run.ioFailed);
      EXPECT_EQ(run.output, std::string(kLabel) + "CANNOT CREATE NEW SCAN FILE\nOK\n");
      Bytes general, uploads;
      AddScan(general, 7, {0, 0});
      AddScan(uploads, 7, Dos(0, 0));
      EXPECT_EQ(test::ReadFile(Msgs("general.scn")), general);
      EXPECT_EQ(test::ReadFile(Data("uploads.scn")), uploads);
      EXPECT_FALSE(test::Exists(dir / "gone"));
    }
    EXPECT_FALSE(test::Exists(Msgs("general.newscn")));
  }
}

TEST_F(ScanSettings, ScanFileWriteFailureIsNeverOk) {
  Bytes msgBases;
  AddMsgBase(msgBases, dir / "msgs/", "general", 1, 1);
  std::vector<int32_t> users(200);  // a new scan file of 1200 bytes
  WriteLists(UsersFile(users), msgBases, {});
  test::WriteFile(Msgs("general.scn"), {0, 0});

  test::FaultFileSystem files;
  files.LimitFileSize(512);
  const test::Captured run = test::RunCapturedOn(files, ConvertScanSettings);
  EXPECT_FALSE(run.result);
  EXPECT_TRUE(run.ioFailed);
  EXPECT_EQ(run.output, std::string(kLabel) + "CANNOT WRITE NEW SCAN FILE\n");
  EXPECT_EQ(test::ReadFile(Msgs("general.scn")), Bytes({0, 0}));
  EXPECT_FALSE(test::Exists(Msgs("general.newscn")));
}

}  // namespace
}  // namespace kelvor
