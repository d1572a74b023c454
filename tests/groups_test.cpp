/*
 * Tests the two rewrites of the group files: 1.10 records of 63 bytes to 1.12 records of 67, and
 * those to the 206-byte records of A46. Each test writes groups_g.dat, groups_f.dat or both into a
 * fresh Installation, runs a step through RunCaptured and reads the files back byte by byte. The
 * builders fill records with 0xEE first, so that leftovers behind a short text can be told from
 * zeroed bytes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/groups.h"
#include "test_support.h"

namespace kelvor {
namespace {

using test::Bytes;

// A 1.10 group record (63 bytes); the bytes behind each text are filled so that they show if carried over.
Bytes Group110(const std::string& first, const std::string& second, uint8_t flag) {
  // Each text takes a length byte and 30 characters: the first lies at 0 to 30, the second at 31
  // to 61, and the flag at 62.
  Bytes rec(63, 0xEE);
  PutStr(rec.data(), 30, first);
  PutStr(rec.data() + 31, 30, second);
  rec[62] = flag;
  return rec;
}

// A 1.12 group record (67 bytes).
Bytes Group112(int32_t index, const std::string& first, const std::string& second, uint8_t flag) {
  // The same fields as in 1.10, moved up by the four-byte index: texts at 4 and 35, flag at 66.
  Bytes rec(67, 0xEE);
  PutI32(rec.data(), index);
  PutStr(rec.data() + 4, 30, first);
  PutStr(rec.data() + 35, 30, second);
  rec[66] = flag;
  return rec;
}

Bytes Join(std::initializer_list<Bytes> records) {
  Bytes all;
  for (const Bytes& r : records) all.insert(all.end(), r.begin(), r.end());
  return all;
}

// The data directory path is built from dir, so dir must stay declared before data.
struct Installation {
  test::TempDir dir;
  std::string data = dir.Path() + "data/";
  Installation() {
    test::SetHeader(dir.Path(), data);
    std::filesystem::create_directories(data);
  }
};

// Gives the conversion the signature RunCaptured takes. The result is true whatever happens, so a
// failure shows in ioFailed and the output instead.
bool ConvertGroups110Step(kelvor::Run& run) {
  ConvertGroups110(run);
  return true;
}

bool UpdateGroupsA46Step(kelvor::Run& run) {
  UpdateGroupFileA46(run, "groups_g.dat");
  UpdateGroupFileA46(run, "groups_f.dat");
  return true;
}

TEST(Groups110, RecordsAreNumberedAndATrailingPieceIsDropped) {
  Installation inst;
  Bytes old = Join({Group110("Sysops", "Staff", 1), Group110("Users", "All callers", 0), Group110("Guests", "", 200)});
  // The file is now 3 * 63 + 20 = 209 bytes, and only the three whole records may come out, as 201
  // bytes.
  old.resize(old.size() + 20, 0x77);  // a partial fourth record
  test::WriteFile(inst.data + "groups_g.dat", old);

  auto run = test::RunCaptured(ConvertGroups110Step);
  EXPECT_EQ(run.output, "Updating group data       : 1.10 -> 1.12 : DONE\n");
  Bytes rec = test::ReadFile(inst.data + "groups_g.dat");
  ASSERT_EQ(rec.size(), 3u * 67);
  const char* firsts[] = {"Sysops", "Users", "Guests"};
  const char* seconds[] = {"Staff", "All callers", ""};
  const uint8_t flags[] = {1, 0, 200};
  for (int i = 0; i < 3; ++i) {
    const uint8_t* r = rec.data() + i * 67;
    EXPECT_EQ(GetI32(r), i + 1);
    EXPECT_EQ(GetStr(r + 4, 30), firsts[i]);
    EXPECT_EQ(GetStr(r + 35, 30), seconds[i]);
    EXPECT_EQ(r[66], flags[i]);
    // r[4] is the length of the first text, so for "Sysops" this looks at r[11], which held 0xEE
    // in the old record.
    EXPECT_EQ(r[4 + 1 + r[4]], 0);  // nothing behind the text
  }
  EXPECT_FALSE(test::Exists(inst.data + "groups_f.dat"));  // a missing file is skipped
  for (const auto& entry : std::filesystem::directory_iterator(inst.data))
    EXPECT_EQ(entry.path().filename(), "groups_g.dat");  // no temporary file left
}

// A missing groups_g.dat must not end the conversion early, and the line printed is the same as
// when only that file exists. The single record gets index 1.
TEST(Groups110, SecondFileIsConvertedWhenTheFirstIsMissing) {
  Installation inst;
  test::WriteFile(inst.data + "groups_f.dat", Group110("Files", "Uploaders", 1));
  auto run = test::RunCaptured(ConvertGroups110Step);
  EXPECT_EQ(run.output, "Updating group data       : 1.10 -> 1.12 : DONE\n");
  Bytes rec = test::ReadFile(inst.data + "groups_f.dat");
  ASSERT_EQ(rec.size(), 67u);
  EXPECT_EQ(GetI32(rec.data()), 1);
  EXPECT_EQ(GetStr(rec.data() + 35, 30), "Uploaders");
}

TEST(Groups, AnEmptyFileStaysEmpty) {
  // Both rewrites must cope with a file of no records, and each gets its own installation so that
  // neither sees the other's result.
  for (bool (*rewrite)(kelvor::Run&) : {ConvertGroups110Step, UpdateGroupsA46Step}) {
    Installation inst;
    test::WriteFile(inst.data + "groups_g.dat", {});
    test::RunCaptured(rewrite);
    EXPECT_TRUE(test::Exists(inst.data + "groups_g.dat"));
    EXPECT_EQ(test::ReadFile(inst.data + "groups_g.dat").size(), 0u);
  }
}

TEST(GroupsA46, RecordsGrowTo206BytesWithOnlyBitZeroOfTheFlags) {
  Installation inst;
  std::string longest(30, 'x');
  // Indexes 7 and 9 differ from the positions 1 and 2, so renumbering would show. Flag 0x81 has
  // bits 0 and 7 set and must come out as 1. The 30-character name fills its old field to the end.
  test::WriteFile(inst.data + "groups_g.dat",
                  Join({Group112(7, "Sysops", "Staff", 0x81), Group112(9, longest, "Nobody", 0)}));
  test::WriteFile(inst.data + "groups_f.dat", Group112(1, "Files", "", 1));
  auto run = test::RunCaptured(UpdateGroupsA46Step);
  EXPECT_EQ(run.output, "");  // the A46 update prints the line for both files

  Bytes g = test::ReadFile(inst.data + "groups_g.dat");
  ASSERT_EQ(g.size(), 2u * 206);
  const int32_t indexes[] = {7, 9};
  const std::string firsts[] = {"Sysops", longest};
  const char* seconds[] = {"Staff", "Nobody"};
  const uint32_t flags[] = {1, 0};
  for (int i = 0; i < 2; ++i) {
    const uint8_t* r = g.data() + i * 206;
    EXPECT_EQ(GetI32(r), indexes[i]);  // kept, not renumbered
    EXPECT_EQ(GetStr(r + 4, 80), firsts[i]);
    // From the end of the first text up to the second text at 167 all is zero: from byte 11 for
    // "Sysops", from byte 35 for the longest name.
    for (size_t k = 4 + 1 + firsts[i].size(); k < 167; ++k) ASSERT_EQ(r[k], 0) << "byte " << k;
    EXPECT_EQ(GetStr(r + 167, 30), seconds[i]);
    EXPECT_EQ(GetU32(r + 198), flags[i]);
    for (size_t k = 202; k < 206; ++k) EXPECT_EQ(r[k], 0);
  }
  Bytes f = test::ReadFile(inst.data + "groups_f.dat");
  ASSERT_EQ(f.size(), 206u);
  EXPECT_EQ(GetStr(f.data() + 4, 80), "Files");
  EXPECT_EQ(GetU32(f.data() + 198), 1u);
}

// A group file whose new content cannot be written is an error on the line; the old file stays as it was.
TEST(Groups, AFailedWriteKeepsTheOldFile) {
  Installation inst;
  Bytes old = Group110("Sysops", "Staff", 1);
  test::WriteFile(inst.data + "groups_g.dat", old);
  // A directory under the temporary file's name makes the write fail, since a directory cannot be
  // opened for writing.
  std::filesystem::create_directory(inst.data + "groups_g.dat.kvtmp");
  auto run = test::RunCaptured(ConvertGroups110Step);
  EXPECT_TRUE(run.ioFailed);
  EXPECT_EQ(run.output, "Updating group data       : 1.10 -> 1.12 : UNABLE TO WRITE GROUPS_G.DAT\n");
  EXPECT_EQ(test::ReadFile(inst.data + "groups_g.dat"), old);
}

}  // namespace
}  // namespace kelvor
