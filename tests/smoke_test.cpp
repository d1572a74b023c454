#include <gtest/gtest.h>

#include <filesystem>

#include "lib/record_io.h"
#include "lib/record_moves.h"
#include "test_support.h"

namespace kelvor {
namespace {

using test::Bytes;

TEST(StagedOutput, ReplacesTargetOnlyAtCommit) {
  test::TempDir dir;
  test::WriteText(dir / "a.dat", "old");
  test::RungTransaction().Discard();
  OutputFile out(test::RungTransaction());
  ASSERT_EQ(out.Create(dir / "a.dat"), 0);
  ASSERT_TRUE(out.Write("new!", 4));
  ASSERT_EQ(out.Finish(), 0);
  EXPECT_EQ(test::ReadText(dir / "a.dat"), "old");
  ASSERT_EQ(test::RungTransaction().Commit("kelvor.jnl"), 0);
  EXPECT_EQ(test::ReadText(dir / "a.dat"), "new!");
  EXPECT_FALSE(test::Exists(dir / "a.dat.kvtmp"));
  EXPECT_FALSE(test::Exists("kelvor.jnl"));
}

// What a stopped run left at the staged name: a file or a link is cleared and the new file staged there (a link's
// target is not touched); a directory stays and the file cannot be staged.
TEST(StagedOutput, WhatAStoppedRunLeftAtTheStagedName) {
  enum class Left { kFile, kLink, kDirectory };
  for (const Left left : {Left::kFile, Left::kLink, Left::kDirectory}) {
    test::TempDir dir;
    test::WriteText(dir / "a.dat", "old");
    test::WriteText(dir / "elsewhere", "keep");
    const std::string staged = dir / "a.dat.kvtmp";
    if (left == Left::kFile) test::WriteText(staged, "half a file");
    if (left == Left::kLink) std::filesystem::create_symlink(dir / "elsewhere", staged);
    if (left == Left::kDirectory) std::filesystem::create_directory(staged);
    test::RungTransaction().Discard();
    OutputFile out(test::RungTransaction());
    const uint16_t created = out.Create(dir / "a.dat");
    if (left == Left::kDirectory) {
      EXPECT_NE(created, 0);
      EXPECT_TRUE(std::filesystem::is_directory(staged));
      EXPECT_TRUE(test::RungTransaction().Empty());
      continue;
    }
    ASSERT_EQ(created, 0) << static_cast<int>(left);
    ASSERT_TRUE(out.Write("new!", 4));
    ASSERT_EQ(out.Finish(), 0);
    ASSERT_EQ(test::RungTransaction().Commit("kelvor.jnl"), 0);
    EXPECT_EQ(test::ReadText(dir / "a.dat"), "new!") << static_cast<int>(left);
    EXPECT_EQ(test::ReadText(dir / "elsewhere"), "keep") << static_cast<int>(left);
    EXPECT_FALSE(test::Exists(staged));
  }
}

// Blocks smaller and larger than the buffer, one after the other, reach the file in the order they were written.
TEST(StagedOutput, BlocksOfEverySizeKeepTheirOrder) {
  test::TempDir dir;
  test::RungTransaction().Discard();
  OutputFile out(test::RungTransaction(), 16);
  ASSERT_EQ(out.Create(dir / "a.dat"), 0);
  std::string expected;
  char next = 'a';
  for (size_t n : {5, 40, 3, 16, 11, 5, 0, 33}) {
    const std::string block(n, next++);
    ASSERT_TRUE(out.Write(block.data(), block.size()));
    expected += block;
  }
  const std::string staged = out.StagedPath();
  ASSERT_EQ(out.Finish(), 0);
  EXPECT_EQ(test::ReadText(staged), expected);
  test::RungTransaction().Discard();
}

TEST(FieldMoves, TextsTravelByContentAndAreCut) {
  Bytes oldRec(20, 0xEE), newRec(20, 0);
  oldRec[0] = 200;  // length byte above the old capacity of 5
  const FieldMove moves[] = {Text(0, 5, 10, 3), Raw(6, 0, 2)};
  ApplyMoves(moves, oldRec.data(), newRec.data());
  EXPECT_EQ(newRec[10], 3);
  EXPECT_EQ(newRec[14], 0);  // nothing behind the cut text
  EXPECT_EQ(newRec[0], 0xEE);
  EXPECT_EQ(newRec[2], 0);
}

// The check every layout table passes at compile time. The first table reads old bytes 0-8 and writes new bytes
// 0-12; an old byte may be read twice, a new byte is written once.
constexpr FieldMove kFitting[] = {Raw(0, 0, 4), Text(4, 4, 4, 8)};
static_assert(MovesFit(kFitting, 9, 13));
static_assert(!MovesFit(kFitting, 8, 13), "reads past the old record");
static_assert(!MovesFit(kFitting, 9, 12), "writes past the new record");
constexpr FieldMove kReadTwice[] = {Raw(0, 0, 4), Raw(0, 4, 4)};
static_assert(MovesFit(kReadTwice, 4, 8));
constexpr FieldMove kOverlapping[] = {Raw(0, 0, 4), Text(4, 4, 3, 4)};
static_assert(!MovesFit(kOverlapping, 9, 9), "two moves write new byte 3");
// A run of equal fields takes one field's room after the other in both records.
constexpr MoveRow kRun[] = {Repeat(Text(1, 4, 2, 6), 2)};
static_assert(MoveTable<11, 16, kRun>()[1].from == 6 && MoveTable<11, 16, kRun>()[1].to == 9);

}  // namespace
}  // namespace kelvor
