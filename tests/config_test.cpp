/*
 * Checks the conversions that carry kelvor.dat from its 5282-byte record to the 8192-byte one. A
 * test builds a record in a temporary directory, runs one or more conversions through
 * `RunConversion`, reads the file back and compares it byte by byte with the input. Files are
 * written through `dir /` but read back by bare name, so the tests count on the temporary
 * directory being the working directory. Synthetic pattern bytes make untouched, moved and cleared
 * stretches tell themselves apart. Later tests block or cut short the write to see that the old
 * record survives, and the last one runs the whole program.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "config/config_a39.h"
#include "config/config_a47.h"
#include "config/config_a47_layout.h"
#include "config/config_updates.h"
#include "test_support.h"

namespace kelvor {
namespace {

using test::Bytes;

// Record size up to and including the A46 conversion; `ConvertConfigA47` is the step that produces
// `kNewSize`.
constexpr size_t kOldSize = 5282;
constexpr size_t kNewSize = 8192;
// Start offsets of four adjacent 35-byte blocks: 2656 + 35 = 2691, and so on. `kA47Blocks` lists
// the same blocks in the same order at their new places, so index k in one matches index k in the
// other.
constexpr uint32_t kBlocks[] = {2656, 2691, 2726, 2761};
constexpr uint32_t kA47Blocks[] = {4573, 4608, 4643, 4678};

// A record in which every byte differs from its neighbours and none is zero. Every value is above 80, so each
// length byte exceeds its field's capacity and each text is copied at full length: a field left out shows as zeros.
Bytes PatternRecord(size_t size = kOldSize) {
  Bytes rec(size);
  // Since 7 * 25 = 175, the values repeat after 25 bytes: byte 0 is 81, byte 24 is 81 + 168 = 249
  // and byte 25 is 81 again.
  for (size_t i = 0; i < size; ++i) rec[i] = static_cast<uint8_t>(81 + (i * 7) % 175);
  return rec;
}

// Clears the length byte and the full capacity first, so that no pattern bytes remain behind a
// text shorter than the field. The field takes cap + 1 bytes, and `at + cap + 1` must not pass the
// end of the record.
void PutText(Bytes& rec, size_t at, size_t cap, const std::string& text) {
  std::fill(rec.begin() + at, rec.begin() + at + cap + 1, 0);
  PutStr(rec.data() + at, cap, text);
}

std::string TextAt(const Bytes& rec, size_t at, size_t cap) { return GetStr(rec.data() + at, cap); }

// A 5282-byte record with readable paths, as a board at 1.12 A37 keeps it.
Bytes BoardRecord(const std::string& systemPath = "/bbs/", const std::string& themeName = "DeFault") {
  // Fields not set below keep their pattern bytes, so a conversion that touches one of them by
  // mistake shows up in a comparison.
  Bytes rec = PatternRecord();
  PutText(rec, 0, 8, "1.12 A37");
  PutText(rec, 17, 80, systemPath);
  PutText(rec, 98, 80, systemPath + "data/");
  PutText(rec, 503, 80, "/bbs/files/");
  PutText(rec, 1158, 20, themeName);
  return rec;
}

test::Captured RunConversion(Outcome (*conversion)(kelvor::Run&)) { return test::RunCaptured(conversion); }

// Byte ranges [from, to) where two records differ.
std::vector<std::pair<size_t, size_t>> Differences(const Bytes& a, const Bytes& b) {
  // Only the common length is compared, so callers check the sizes separately. Adjacent differing
  // bytes are joined: differences at 5, 6 and 9 give [5, 7) and [9, 10).
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] == b[i]) continue;
    if (!out.empty() && out.back().second == i)
      out.back().second = i + 1;
    else
      out.push_back({i, i + 1});
  }
  return out;
}

// The pairs here are start and size, unlike the start and end that `Differences` returns: {13, 4}
// covers bytes 13 to 16.
bool InRanges(size_t i, std::initializer_list<std::pair<size_t, size_t>> ranges) {
  for (auto [from, size] : ranges)
    if (i >= from && i < from + size) return true;
  return false;
}

// The input is 700 bytes too long, so one run covers both the cut to the record size and the reset
// of the stretches.
TEST(ConfigA39, ResetsOnlyTheListedStretchesAndIsIdempotent) {
  test::TempDir dir;
  Bytes before = BoardRecord();
  Bytes longer = before;
  longer.resize(kOldSize + 700, 0x5A);
  test::WriteFile(dir / "kelvor.dat", longer);

  auto run = RunConversion(ConvertConfigA39);
  EXPECT_TRUE(run.result);
  EXPECT_EQ(run.output, "- Updating Base configuration to 1.12 : Success\n");
  Bytes once = test::ReadFile("kelvor.dat");
  ASSERT_EQ(once.size(), kOldSize);  // the longer file is cut

  // Start and size of the stretches the conversion may change. The last one runs to the end of the
  // record: 4883 + 399 = 5282.
  const auto reset = {std::pair<size_t, size_t>{13, 4},
                      {1137, 21},
                      {2586, 210},
                      {4391, 22},
                      {4414, 22},
                      {4471, 33},
                      {4525, 1},
                      {4558, 81},
                      {4639, 7},
                      {4727, 2},
                      {4735, 31},
                      {4883, 399}};
  // Outside the list a byte must be as before. Inside it a byte must be zero, apart from byte
  // 4727, which becomes 1, and the 81 bytes from 4558, which receive a path and are checked after
  // the loop.
  for (size_t i = 0; i < kOldSize; ++i) {
    if (!InRanges(i, reset)) {
      ASSERT_EQ(once[i], before[i]) << "byte " << i;
    } else if (i == 4727) {
      EXPECT_EQ(once[i], 1);
    } else if (i < 4558 || i >= 4558 + 81) {
      ASSERT_EQ(once[i], 0) << "byte " << i;
    }
  }
  // This is the text `BoardRecord` put at 503, which the conversion copies to 4558.
  EXPECT_EQ(TextAt(once, 4558, 80), "/bbs/files/");
  // The text has 11 characters, so with the length byte at 4558 it ends at 4569, and 4570 is the
  // first byte behind it.
  EXPECT_EQ(once[4558 + 12], 0);  // nothing behind the copied text

  // A second run on the converted record must give the same bytes, so repeating the step does no
  // harm.
  EXPECT_TRUE(RunConversion(ConvertConfigA39).result);
  EXPECT_EQ(test::ReadFile("kelvor.dat"), once);
}

TEST(ConfigA39, ShortFileIsReadAsPaddedWithZeros) {
  test::TempDir dir;
  Bytes shortRec(1000);
  // The temporary record lives until the end of this statement, which is long enough for the copy.
  std::copy_n(BoardRecord().begin(), shortRec.size(), shortRec.begin());
  test::WriteFile(dir / "kelvor.dat", shortRec);
  EXPECT_TRUE(RunConversion(ConvertConfigA39).result);
  Bytes after = test::ReadFile("kelvor.dat");
  ASSERT_EQ(after.size(), kOldSize);
  // The comparison starts at 17 because bytes 13 to 16 are among those the conversion resets.
  EXPECT_TRUE(std::equal(after.begin() + 17, after.begin() + 1000, shortRec.begin() + 17));
  // The source field at 503 ends at byte 583, within the 1000 bytes present, so the path can still
  // be copied.
  EXPECT_EQ(TextAt(after, 4558, 80), "/bbs/files/");
  // Bytes the file did not have must come out as zero, save for the two places the conversion
  // fills itself. That includes the theme name at 1158, which the short file lacks.
  for (size_t i = 1000; i < kOldSize; ++i) {
    if (i >= 4558 && i < 4558 + 81) continue;
    ASSERT_EQ(after[i], i == 4727 ? 1 : 0) << "byte " << i;
  }
}

TEST(ConfigA40A44, A44ChangesOnlyThemePathAndThemeName) {
  test::TempDir dir;
  test::WriteFile(dir / "kelvor.dat", BoardRecord("/home/bbs/", "DeFault_1"));
  // A39 runs first because it clears the record from byte 4883 on, so the values checked there
  // after A40 do not start out as pattern bytes.
  ASSERT_TRUE(RunConversion(ConvertConfigA39).result);
  auto a40 = RunConversion(UpdateConfigA40);
  EXPECT_TRUE(a40.result);
  EXPECT_EQ(a40.output, "Updating Base configuration to 1.12 : Success\n");
  Bytes afterA40 = test::ReadFile("kelvor.dat");
  ASSERT_EQ(afterA40.size(), kOldSize);

  // Layout of one block: two single bytes, a 16-bit number at 2, a 32-bit number at 4, a byte at 8
  // and a Str[25] at 9. The text takes 26 bytes with its length byte, which makes 9 + 26 = 35.
  for (uint32_t block : kBlocks) {
    const uint8_t* b = afterA40.data() + block;
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(b[1], 0);
    EXPECT_EQ(GetU16(b + 2), 9);
    EXPECT_EQ(GetU32(b + 4), 1000u);
    EXPECT_EQ(b[8], 1);
    EXPECT_EQ(GetStr(b + 9, 25), "YYYY.MM.DD HH:II:SS");
  }
  EXPECT_EQ(afterA40[4124], 50);
  EXPECT_EQ(afterA40[4883], 1);
  EXPECT_EQ(afterA40[4884], 7);
  EXPECT_EQ(GetU32(afterA40.data() + 4885), 0u);
  EXPECT_EQ(GetU32(afterA40.data() + 4889), 1000u);

  ASSERT_TRUE(RunConversion(UpdateConfigA44).result);
  Bytes afterA44 = test::ReadFile("kelvor.dat");
  ASSERT_EQ(afterA44.size(), kOldSize);
  // The allowed stretches are the two whole fields: 341 to 421 is a Str[80] and 1158 to 1178 a
  // Str[20], each with its length byte. The ends are exclusive, hence 422 and 1179.
  for (auto [from, to] : Differences(afterA40, afterA44))
    EXPECT_TRUE((from >= 341 && to <= 422) || (from >= 1158 && to <= 1179)) << from << ".." << to;
  // The theme path is the system path with "themes/" added, and the theme name is turned to lower
  // case.
  EXPECT_EQ(TextAt(afterA44, 341, 80), "/home/bbs/themes/");
  EXPECT_EQ(TextAt(afterA44, 1158, 20), "default_1");
}

TEST(ConfigPaths, ThemePathAndAttachPathAreCutAt80Characters) {
  // Both suffixes have 7 characters. A path of 73 gives exactly 80 and fits, 74 gives 81 and loses
  // the final slash, and 80 leaves no room for any of the suffix.
  for (size_t length : {73u, 74u, 80u}) {
    test::TempDir dir;
    std::string systemPath = "/" + std::string(length - 2, 'p') + "/";
    test::WriteFile(dir / "kelvor.dat", BoardRecord(systemPath));
    ASSERT_TRUE(RunConversion(UpdateConfigA44).result);
    ASSERT_TRUE(RunConversion(ConvertConfigA47).result);
    Bytes rec = test::ReadFile("kelvor.dat");
    std::string expectTheme = (systemPath + "themes/").substr(0, 80);
    std::string expectAttach = (systemPath + "attach/").substr(0, 80);
    EXPECT_EQ(TextAt(rec, 341, 80), expectTheme) << length;
    EXPECT_EQ(TextAt(rec, 908, 80), expectAttach) << length;
  }
}

TEST(ConfigA46, SetsByteZeroOfEachBlockAndKeepsTheSize) {
  test::TempDir dir;
  test::SetHeader(dir.Path(), dir.Path() + "data/");
  test::WriteFile(dir / "kelvor.dat", BoardRecord());
  // A40 sets byte 0 of the blocks to 0, so the 1 that A46 writes is a visible change in all four.
  ASSERT_TRUE(RunConversion(UpdateConfigA40).result);
  Bytes before = test::ReadFile("kelvor.dat");

  auto run = RunConversion(UpdateConfigA46);
  EXPECT_TRUE(run.result);
  EXPECT_EQ(run.output,
            "- Updating Base configuration to 1.12 : Done\n"
            "- Updating group data                 : Done\n");
  Bytes after = test::ReadFile("kelvor.dat");
  ASSERT_EQ(after.size(), kOldSize);
  // This loop proves that nothing else changed, since a difference must be a single byte at a
  // block start. It would also pass with a block left unchanged, so the check after it looks at
  // all four.
  for (auto [from, to] : Differences(before, after)) {
    EXPECT_EQ(to, from + 1);
    EXPECT_TRUE(from == 2656 || from == 2691 || from == 2726 || from == 2761) << from;
  }
  for (uint32_t block : kBlocks) EXPECT_EQ(after[block], 1);
}

// The stretches of the A46 record that the A47 record drops.
constexpr std::pair<uint32_t, uint32_t> kDroppedOld[] = {{13, 4},    {827, 81},  {1137, 21}, {2254, 62},
                                                         {2586, 70}, {4391, 22}, {4414, 22}, {4471, 33},
                                                         {4639, 7},  {4735, 31}, {4900, 382}};
// Stretches of the A47 record that no move fills: bytes 13-16, AttachPath, the empty Str[30] at 1020, the rooms of
// the grown arrays, and byte 5756 to the end.
constexpr std::pair<uint32_t, uint32_t> kUnmovedNew[] = {{13, 4},    {908, 81},   {1020, 31},   {2373, 400},
                                                         {2773, 50}, {2823, 450}, {3273, 1300}, {5756, 2436}};

// Each old byte is read by exactly one move or dropped; each new byte is written by exactly one move or is one of
// the stretches filled otherwise. A mistyped offset or size in the table breaks one of the two.
TEST(ConfigA47, MovesTileBothRecords) {
  // Counts how often each byte is claimed. A count of 0 means a byte was forgotten, and 2 means
  // two entries overlap.
  std::vector<int> oldUse(kOldSize, 0), newUse(kNewSize, 0);
  auto mark = [](std::vector<int>& use, uint32_t from, uint32_t size) {
    // The second condition keeps the counting inside the vector when an entry reaches past the end
    // of its record.
    for (uint32_t i = from; i < from + size && i < use.size(); ++i) ++use[i];
  };
  for (const FieldMove& m : kA47Moves) {
    mark(oldUse, m.from, OldFieldSize(m));
    mark(newUse, m.to, NewFieldSize(m));
  }
  // Only the old side is marked here. `kUnmovedNew` already lists the grown arrays at their full
  // new size, for example 50 * 8 = 400 bytes at 2373, so marking the new side as well would count
  // those bytes twice.
  for (const FieldMove& m : kA47GrownArrayMoves) mark(oldUse, m.from, OldFieldSize(m));
  for (auto [from, size] : kDroppedOld) mark(oldUse, from, size);
  for (auto [from, size] : kUnmovedNew) mark(newUse, from, size);
  for (size_t i = 0; i < kOldSize; ++i) ASSERT_EQ(oldUse[i], 1) << "old byte " << i;
  for (size_t i = 0; i < kNewSize; ++i) ASSERT_EQ(newUse[i], 1) << "new byte " << i;
}

// `std::equal` does no bounds check, so both ranges must lie within their records; callers assert
// the size of the new one first.
void ExpectRaw(const Bytes& newRec, uint32_t to, const Bytes& oldRec, uint32_t from, uint32_t size) {
  EXPECT_TRUE(std::equal(newRec.begin() + to, newRec.begin() + to + size, oldRec.begin() + from))
      << "raw " << from << " -> " << to;
}

// A text from the pattern record: full old capacity, then zeros up to the new capacity.
void ExpectText(const Bytes& newRec, uint32_t to, const Bytes& oldRec, uint32_t from, uint32_t oldCap,
                uint32_t newCap) {
  // The length byte must be clipped to the old capacity. For a Str[15] moved to a Str[25], the new
  // length is 15, 15 characters follow and the last 10 bytes are zero. This holds only for a
  // source whose length byte is at least `oldCap`, as in the pattern record.
  EXPECT_EQ(newRec[to], oldCap) << "text " << from << " -> " << to;
  EXPECT_TRUE(std::equal(newRec.begin() + to + 1, newRec.begin() + to + 1 + oldCap, oldRec.begin() + from + 1))
      << "text " << from << " -> " << to;
  for (uint32_t i = oldCap + 1; i <= newCap; ++i) EXPECT_EQ(newRec[to + i], 0) << "behind text at " << to;
}

TEST(ConfigA47, BuildsThe8192ByteRecord) {
  test::TempDir dir;
  Bytes old = PatternRecord();
  test::WriteFile(dir / "kelvor.dat", old);
  auto run = RunConversion(ConvertConfigA47);
  EXPECT_TRUE(run.result);
  EXPECT_EQ(run.output, "Updating Base configuration to 1.12 : Success\n");
  Bytes rec = test::ReadFile("kelvor.dat");
  ASSERT_EQ(rec.size(), kNewSize);

  ExpectRaw(rec, 0, old, 0, 9);  // DataVersion as read, all nine bytes
  ExpectRaw(rec, 17, old, 17, 405);
  // Old 746 goes to 422, old 422 to 503 and old 4646 to 746. Sources and targets overlap, so the
  // values must come from the old record and not from a buffer already partly rewritten.
  ExpectText(rec, 422, old, 746, 80, 80);
  ExpectText(rec, 503, old, 422, 80, 80);
  ExpectText(rec, 746, old, 4646, 80, 80);
  ExpectText(rec, 1082, old, 1051, 15, 25);
  // These two neighbouring bytes change places: 4732 comes first in the new record and 4731
  // second.
  ExpectRaw(rec, 1247, old, 4732, 1);
  ExpectRaw(rec, 1248, old, 4731, 1);
  ExpectText(rec, 1452 + 7 * 61, old, 1385 + 7 * 61, 60, 60);  // last of 8 x Str[60]
  ExpectRaw(rec, 1981, old, 4898, 2);
  ExpectRaw(rec, 2009, old, 1927, 170);
  ExpectRaw(rec, 4573, old, 2656, 140);
  ExpectText(rec, 4731 + 2 * 81, old, 3864 + 2 * 81, 80, 80);  // last of 3 x Str[80]
  ExpectText(rec, 5427, old, 4365, 25, 60);
  ExpectText(rec, 5615, old, 4859, 20, 128);
  ExpectRaw(rec, 5752, old, 4889, 4);

  // Grown arrays: entry 30 from the old record, entries 31 to 50 zero.
  ExpectRaw(rec, 2373 + 29 * 8, old, 2316 + 29 * 8, 8);
  ExpectRaw(rec, 2773 + 29, old, 2556 + 29, 1);
  ExpectText(rec, 2823 + 29 * 9, old, 2796 + 29 * 9, 8, 8);
  ExpectText(rec, 3273 + 29 * 26, old, 3066 + 29 * 26, 25, 25);
  // The space behind the 30 old entries, as start and size. With 8-byte entries it begins at 30 *
  // 8 = 240 and holds 20 * 8 = 160 bytes.
  const std::pair<size_t, size_t> room[] = {{2373 + 240, 160}, {2773 + 30, 20}, {2823 + 270, 180}, {3273 + 780, 520}};
  for (auto [from, size] : room)
    for (size_t i = from; i < from + size; ++i) ASSERT_EQ(rec[i], 0) << "grown array byte " << i;

  // With every old byte non-zero, a new byte is zero only where nothing is copied: a missed row shows here.
  const auto zero = {std::pair<size_t, size_t>{13, 4},
                     {1020, 31},
                     {1082 + 16, 10},
                     {1108 + 16, 10},
                     {1298 + 16, 10},
                     {1947 + 16, 10},
                     {2373 + 240, 160},
                     {2773 + 30, 20},
                     {2823 + 270, 180},
                     {3273 + 780, 520},
                     {5427 + 26, 35},
                     {5554 + 31, 30},
                     {5615 + 21, 108},
                     {5756, 2436}};
  // In the zero list, a widened text is zero from behind its old characters: the Str[15] at 1082
  // fills 16 bytes with its length byte and leaves 10 of the 26.
  for (size_t i = 0; i < kNewSize; ++i) {
    if (i >= 908 && i < 989) continue;  // AttachPath, built from a SystemPath of pattern bytes
    if (InRanges(i, zero))
      ASSERT_EQ(rec[i], 0) << "byte " << i;
    else
      ASSERT_NE(rec[i], 0) << "byte " << i;
  }
}

TEST(ConfigA47, FormatBlocksKeepTheirA46ValuesAtTheirNewPlaces) {
  test::TempDir dir;
  test::SetHeader(dir.Path(), dir.Path() + "data/");
  test::WriteFile(dir / "kelvor.dat", BoardRecord());
  ASSERT_TRUE(RunConversion(UpdateConfigA40).result);
  ASSERT_TRUE(RunConversion(UpdateConfigA46).result);
  Bytes a46 = test::ReadFile("kelvor.dat");
  ASSERT_TRUE(RunConversion(ConvertConfigA47).result);
  Bytes rec = test::ReadFile("kelvor.dat");
  // The blocks are compared one by one, so a mix-up in their order would show as well as a wrong
  // offset.
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(rec[kA47Blocks[k]], 1);
    ExpectRaw(rec, kA47Blocks[k], a46, kBlocks[k], 35);
  }
}

// Conversions of one rung read what the earlier ones staged, and the staged record keeps the file's permissions.
TEST(ConfigStaging, ConversionsOfOneRungBuildOnEachOther) {
  // All three conversions share one `Run`, and the file is read only after that run has ended. The
  // && chain stops at the first conversion that fails.
  test::TempDir dir;
  test::WriteFile(dir / "kelvor.dat", BoardRecord("/bbs/", "MyTheme"));
  ::chmod("kelvor.dat", 0640);
  auto run = test::RunCaptured([](kelvor::Run& run) {
    return ConvertConfigA39(run).Succeeded() && UpdateConfigA40(run).Succeeded() && UpdateConfigA44(run).Succeeded();
  });
  EXPECT_TRUE(run.result);
  Bytes rec = test::ReadFile("kelvor.dat");
  EXPECT_EQ(TextAt(rec, 4558, 80), "/bbs/files/");  // A39
  EXPECT_EQ(GetU32(rec.data() + 4889), 1000u);      // A40
  EXPECT_EQ(TextAt(rec, 1158, 20), "mytheme");      // A44
  struct stat st {};
  ASSERT_EQ(::stat("kelvor.dat", &st), 0);
  // The mask drops the file type bits and keeps the permission bits. With the common umask of 022
  // a newly created file would have 0644, so 0640 shows that the mode was carried over.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(ConfigFailures, MissingFileCannotBeOpened) {
  test::TempDir dir;
  auto run = RunConversion(ConvertConfigA47);
  EXPECT_FALSE(run.result);
  EXPECT_EQ(run.output, "Updating Base configuration to 1.12 : CANNOT OPEN KELVOR.DAT\n");
  // The failed conversion must not leave a new file behind.
  EXPECT_FALSE(test::Exists("kelvor.dat"));
}

TEST(ConfigFailures, AFailedWriteLeavesKelvorDatByteIdentical) {
  // The label is the exact start of the line a conversion prints; some begin with "- " and some do
  // not.
  const std::pair<const char*, Outcome (*)(kelvor::Run&)> conversions[] = {
      {"- Updating Base configuration to 1.12 : ", ConvertConfigA39},
      {"Updating Base configuration to 1.12 : ", UpdateConfigA40},
      {"Updating Base configuration to 1.12 : ", UpdateConfigA44},
      {"- Updating Base configuration to 1.12 : ", UpdateConfigA46},
      {"Updating Base configuration to 1.12 : ", ConvertConfigA47},
  };
  for (auto [label, conversion] : conversions) {
    test::TempDir dir;
    test::SetHeader(dir.Path(), dir.Path() + "data/");
    Bytes before = BoardRecord();
    test::WriteFile(dir / "kelvor.dat", before);
    test::WriteFile(dir / "data/groups_g.dat", Bytes(67, 1));
    // Something in the way of the staged record: it cannot be created.
    std::filesystem::create_directory(std::string(kConfigFileName) + ".kvtmp");
    auto run = RunConversion(conversion);
    EXPECT_FALSE(run.result) << label;
    EXPECT_TRUE(run.ioFailed) << label;
    // The whole output is compared, so a conversion that went on to print a further line after the
    // failure, as A46 does for group data when it succeeds, would fail here.
    EXPECT_EQ(run.output, std::string(label) + "CANNOT WRITE KELVOR.DAT\n");
    EXPECT_EQ(test::ReadFile("kelvor.dat"), before) << label;
    EXPECT_EQ(test::ReadFile("data/groups_g.dat"), Bytes(67, 1)) << label;
  }
}

TEST(ConfigFailures, AShortWriteIsNotReportedAsSuccess) {
  test::TempDir dir;
  Bytes before = BoardRecord();
  test::WriteFile(dir / "kelvor.dat", before);
  // The disk fills up after 6000 bytes of any file: the 8192-byte record cannot be written whole.
  std::signal(SIGXFSZ, SIG_IGN);
  // Kept so that the limit can be put back before the checks; it applies to the whole process and
  // would affect later tests too.
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Only the soft limit is lowered, because a process without privileges may raise that again up
  // to the hard limit. With SIGXFSZ ignored, a write beyond the limit returns an error instead of
  // ending the process.
  small.rlim_cur = 6000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto run = RunConversion(ConvertConfigA47);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_FALSE(run.result);
  EXPECT_TRUE(run.ioFailed);
  EXPECT_EQ(run.output, "Updating Base configuration to 1.12 : CANNOT WRITE KELVOR.DAT\n");
  // The limit of 6000 lies above the old record's 5282 bytes, so only the new record is too large.
  // The old file must stay whole and the partly written staged file must be gone.
  EXPECT_EQ(test::ReadFile("kelvor.dat"), before);
  EXPECT_FALSE(test::Exists("kelvor.dat.kvtmp"));
}

// The last two rungs run by the program itself: the record is converted and the stamps land on the new record.
TEST(ConfigLadder, TheProgramClimbsFromA44ToA47) {
  test::TempDir dir;
  Bytes rec = BoardRecord(dir.Path());
  PutText(rec, 98, 80, dir.Path() + "data/");
  // Replaces the revision so that the program starts at A44 and has only the A46 and A47 steps to
  // run.
  PutText(rec, 0, 8, "1.12 A44");
  test::WriteFile(dir / "kelvor.dat", rec);
  test::WriteFile(dir / "data/groups_f.dat", Bytes(67, 0));
  std::string command = std::string(KELVOR_UPGRADE_BIN) + " > out.txt";
  // `std::system` returns the status of the shell command, and 0 means that the program exited
  // with 0.
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::string out = test::ReadText("out.txt");
  // The literals join into one string, so the three lines must follow one another directly; other
  // output may stand before or after them.
  EXPECT_NE(out.find("- Updating Base configuration to 1.12 : Done\n"
                     "- Updating group data                 : Done\n"
                     "Updating Base configuration to 1.12 : Success\n"),
            std::string::npos)
      << out;
  Bytes after = test::ReadFile("kelvor.dat");
  ASSERT_EQ(after.size(), kNewSize);
  // The A47 conversion copies the revision as it reads it, so the new value here comes from the
  // program's own stamp.
  EXPECT_EQ(TextAt(after, 0, 8), "1.12 A47");
  // The first block's byte 0 at its new place. It starts as pattern value 123, so the 1 shows that
  // A46 ran and A47 then moved its result.
  EXPECT_EQ(after[4573], 1);
  // The group file grows from 67 to 206 bytes in the same run.
  EXPECT_EQ(test::ReadFile("data/groups_f.dat").size(), 206u);
}

}  // namespace
}  // namespace kelvor
