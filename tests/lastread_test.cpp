#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "areas/base_records.h"
#include "areas/lastread.h"
#include "lib/bytes.h"
#include "lib/file_errors.h"
#include "test_support.h"

namespace kelvor {
namespace {

using test::Bytes;

constexpr size_t kUserSize = 1536;
constexpr const char* kLabel = "Updating Lastread pointers: 1.10 -> 1.12 : ";

int gPauses = 0;
void CountPause(uint16_t) { ++gPauses; }

Bytes Users(const std::vector<int32_t>& numbers, size_t trailing = 0) {
  Bytes file(numbers.size() * kUserSize + trailing, 0x77);
  for (size_t i = 0; i < numbers.size(); ++i) PutI32(file.data() + i * kUserSize, numbers[i]);
  return file;
}

Bytes MessageBases(const std::string& path, const std::vector<std::string>& names) {
  Bytes file;
  for (const auto& name : names) {
    Bytes rec(OldMessageBase::kSize, 0);
    PutStr(rec.data() + OldMessageBase::kPath, OldMessageBase::kPathCap, path);
    PutStr(rec.data() + OldMessageBase::kFileName, OldMessageBase::kFileNameCap, name);
    file.insert(file.end(), rec.begin(), rec.end());
  }
  return file;
}

// Lastread records naming the given old user numbers; the other twelve bytes are distinct per record.
Bytes Lastread(const std::vector<int32_t>& users, const Bytes& trailing = {}) {
  Bytes file;
  for (size_t i = 0; i < users.size(); ++i) {
    uint8_t rec[16];
    for (int b = 0; b < 16; ++b) rec[b] = static_cast<uint8_t>(i * 16 + static_cast<size_t>(b));
    PutI32(rec + 4, users[i]);
    file.insert(file.end(), rec, rec + 16);
  }
  file.insert(file.end(), trailing.begin(), trailing.end());
  return file;
}

class LastreadPointers : public ::testing::Test {
 protected:
  void SetUp() override {
    test::SetHeader(dir.Path(), dir.Path(), "1.10 A11");
    gPauses = 0;
    SetPauseFunction(CountPause);
  }
  void TearDown() override { SetPauseFunction(nullptr); }
  std::string Msgs(const std::string& name) const { return dir / ("msgs/" + name); }
  test::TempDir dir;
};

struct Case {
  int32_t oldNumber;
  int32_t expected;
};

TEST_F(LastreadPointers, RekeysByPermanentNumberStagedUntilCommit) {
  // Three whole user records (their numbers 0 and negative are taken as they are) and a trailing piece.
  test::WriteFile(dir / "users.dat", Users({1001, 0, -5}, 700));
  const Case cases[] = {
      {1, 1001},       {2, 0},          {3, -5}, {0, -1},
      {-1, -1},        {INT32_MIN, -1}, {4, -1},  // the trailing piece is not a record
      {8388609, -1},                              // (n - 1) * 1536 wraps to 0 in 32 bits: must not give user 1
      {INT32_MAX, -1},
  };
  std::vector<int32_t> olds, expected;
  for (const Case& c : cases) olds.push_back(c.oldNumber), expected.push_back(c.expected);
  const Bytes trailing = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  test::WriteFile(Msgs("general.jlr"), Lastread(olds, trailing));
  test::WriteFile(Msgs("empty.jlr"), {});
  test::WriteFile(Msgs("short.jlr"), {1, 0, 0, 0, 1, 0, 0});
  test::WriteFile(dir / "mbases.dat", MessageBases(dir / "msgs/", {"general", "nolastread", "empty", "short"}));

  auto run = test::RunCaptured(ConvertLastreadPointers, false);
  EXPECT_TRUE(run.result);
  EXPECT_EQ(run.output, std::string(kLabel) + "DONE\n");
  EXPECT_EQ(test::ReadFile(Msgs("general.jlr")), Lastread(olds, trailing));  // untouched before the commit
  ASSERT_EQ(test::RungTransaction().Commit("kelvor.jnl"), 0);

  EXPECT_EQ(test::ReadFile(Msgs("general.jlr")), Lastread(expected, trailing));
  EXPECT_TRUE(test::ReadFile(Msgs("empty.jlr")).empty());
  EXPECT_EQ(test::ReadFile(Msgs("short.jlr")), Bytes({1, 0, 0, 0, 1, 0, 0}));
  EXPECT_FALSE(test::Exists(Msgs("nolastread.jlr")));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "msgs"), {}), 3);  // no staged files left
}

// A file many times larger than any buffer: every record is re-keyed wherever the reads divide the file, and the
// trailing piece behind the last record stays.
TEST_F(LastreadPointers, LargeFileIsRekeyedEverywhere) {
  test::WriteFile(dir / "users.dat", Users({1001, 1002, 1003}));
  std::vector<int32_t> olds, expected;
  for (int32_t i = 0; i < 10007; ++i) {
    olds.push_back(i % 5);  // 0 and 4 name no user
    expected.push_back(i % 5 == 0 || i % 5 == 4 ? -1 : 1000 + i % 5);
  }
  const Bytes trailing = {0xB1, 0xB2, 0xB3};
  test::WriteFile(Msgs("big.jlr"), Lastread(olds, trailing));
  test::WriteFile(dir / "mbases.dat", MessageBases(dir / "msgs/", {"big"}));
  ASSERT_TRUE(test::RunCaptured(ConvertLastreadPointers).result);
  EXPECT_EQ(test::ReadFile(Msgs("big.jlr")), Lastread(expected, trailing));
}

TEST_F(LastreadPointers, MissingUsersFileGivesMinusOne) {
  test::WriteFile(Msgs("general.jlr"), Lastread({1, 2, 0}));
  test::WriteFile(dir / "mbases.dat", MessageBases(dir / "msgs/", {"general"}));
  auto run = test::RunCaptured(ConvertLastreadPointers);
  EXPECT_TRUE(run.result);
  EXPECT_EQ(run.output, std::string(kLabel) + "DONE\n");
  EXPECT_EQ(test::ReadFile(Msgs("general.jlr")), Lastread({-1, -1, -1}));
  EXPECT_EQ(gPauses, 0);  // a missing file is not retried
}

TEST_F(LastreadPointers, MissingMessageBasesIsDone) {
  auto run = test::RunCaptured(ConvertLastreadPointers);
  EXPECT_TRUE(run.result);
  EXPECT_EQ(run.output, std::string(kLabel) + "DONE\n");
}

// Two bases that share one lastread file: it is re-keyed once, not a second time from permanent numbers.
TEST_F(LastreadPointers, SharedLastreadFileIsRekeyedOnce) {
  test::WriteFile(dir / "users.dat", Users({2, 50}));
  test::WriteFile(Msgs("shared.jlr"), Lastread({1, 2}));
  test::WriteFile(dir / "mbases.dat", MessageBases(dir / "msgs/", {"shared", "shared"}));
  auto run = test::RunCaptured(ConvertLastreadPointers);
  EXPECT_TRUE(run.result);
  EXPECT_EQ(test::ReadFile(Msgs("shared.jlr")), Lastread({2, 50}));
}

// A users.dat or mbases.dat that is there but refused stops the rung: nothing is re-keyed to -1 for good.
TEST_F(LastreadPointers, RefusedFilesStopTheRung) {
  const Bytes original = Lastread({1, 2});
  test::WriteFile(Msgs("a.jlr"), original);
  test::WriteFile(Msgs("b.jlr"), original);
  test::WriteFile(dir / "mbases.dat", MessageBases(dir / "msgs/", {"a", "b"}));
  std::filesystem::create_directory(dir / "users.dat");  // opening it is refused with code 5, every time

  auto run = test::RunCaptured(ConvertLastreadPointers);
  EXPECT_FALSE(run.result);
  EXPECT_TRUE(run.ioFailed);
  EXPECT_EQ(run.output, std::string(kLabel) + "UNABLE TO OPEN USERS.DAT\n");
  EXPECT_EQ(gPauses, 30);  // refused after all the retries
  EXPECT_EQ(test::ReadFile(Msgs("a.jlr")), original);
  EXPECT_EQ(test::ReadFile(Msgs("b.jlr")), original);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "msgs"), {}), 2);

  std::filesystem::remove(dir / "users.dat");
  std::filesystem::remove(dir / "mbases.dat");
  std::filesystem::create_directory(dir / "mbases.dat");
  run = test::RunCaptured(ConvertLastreadPointers);
  EXPECT_FALSE(run.result);
  EXPECT_TRUE(run.ioFailed);
  EXPECT_EQ(run.output, std::string(kLabel) + "UNABLE TO OPEN MBASES.DAT\n");
}

}  // namespace
}  // namespace kelvor
