/*
 * Converts hand-built message and file base records through the real conversion functions and
 * checks the files left behind. The builders fill a record with a garbage byte, then set each
 * field at its old offset; the tests read the result at the A39 offsets and count leftover marker
 * bytes over the whole record. Further tests run both conversions through one table of names and
 * texts, for missing, empty and refused files and for a write that fails part-way. The fixture's
 * directory holds each test's files.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "areas/base_records.h"
#include "areas/file_base_record.h"
#include "areas/message_base_record.h"
#include "lib/bytes.h"
#include "test_support.h"

namespace kelvor {
namespace {

using test::Bytes;

// The layout tests count both marker bytes over a whole converted record, so no field value set
// below may contain 0xEE or 0x5A ('Z'). 0xBEEF, for one, is made of BE and EF and does not disturb
// the count.
constexpr uint8_t kGarbage = 0xEE;  // bytes behind texts: must never travel
constexpr uint8_t kDropped = 0x5A;  // bytes of stretches the new layout drops

// A Str field whose unused character positions keep the garbage of the record around it.
void SetText(Bytes& rec, size_t at, const std::string& text) {
  // Nothing is checked against the field's capacity: a longer text would run into the next field,
  // and the length must fit in one byte.
  rec[at] = static_cast<uint8_t>(text.size());
  std::memcpy(rec.data() + at + 1, text.data(), text.size());
}
// Only the characters the length byte covers are compared, so garbage carried along behind a text
// passes here; the marker counts at the end of each layout test catch it.
std::string TextAt(const Bytes& rec, size_t at, size_t cap) { return GetStr(rec.data() + at, cap); }

// The range is half-open: 418 to 449 checks 31 bytes, the length byte and 30 characters of one
// Str[30].
bool AllZero(const Bytes& rec, size_t from, size_t to) {
  return std::all_of(rec.begin() + static_cast<long>(from), rec.begin() + static_cast<long>(to),
                     [](uint8_t b) { return b == 0; });
}

// The file must hold at least index + 1 whole records; callers assert its size first.
Bytes Record(const Bytes& file, size_t size, size_t index) {
  return Bytes(file.begin() + static_cast<long>(index * size), file.begin() + static_cast<long>((index + 1) * size));
}

class BaseRecords : public ::testing::Test {
 protected:
  // The converters find their files through the header, so it has to name this directory before a
  // test body calls one.
  void SetUp() override { test::SetHeader(dir.Path(), dir.Path()); }
  test::TempDir dir;
};

// An old message base record with every field set and garbage wherever a field has no content.
Bytes OldMessageBase(uint32_t date) {
  Bytes rec(OldMessageBase::kSize, kGarbage);
  SetText(rec, 0, std::string(40, 'N'));  // a full 40-character name: the widened field keeps all of it
  SetText(rec, 41, "tag");
  SetText(rec, 55, "description");
  SetText(rec, 116, "general");
  SetText(rec, 157, "/bbs/msgs/");
  // The Str[80] at 157 takes 81 bytes, 157 to 237, so this is the single byte between it and the
  // next field.
  rec[238] = kDropped;
  rec[239] = 1, rec[240] = 2, rec[241] = 3;
  SetText(rec, 242, "text A");
  SetText(rec, 273, "text B");
  SetText(rec, 304, "text C");
  SetText(rec, 335, "text D");
  SetText(rec, 366, "text E");
  // These 31 bytes follow directly on the Str[30] at 366 (366 + 31 = 397).
  std::fill(rec.begin() + 397, rec.begin() + 428, kDropped);
  for (int i = 0; i < 6; ++i) rec[428 + i] = static_cast<uint8_t>(10 + i);
  SetText(rec, 434, "origin");
  rec[485] = 2, rec[486] = 1;
  // The largest 16-bit value: widening it with its sign would give -1 instead of 65535.
  PutU16(rec.data() + 487, 65535);
  PutU16(rec.data() + 489, 0x1234);
  SetText(rec, 491, "net A"), SetText(rec, 512, "net B"), SetText(rec, 533, "net C");
  PutU16(rec.data() + 554, 0xBEEF);
  PutU32(rec.data() + 556, 0x01020304);
  PutU32(rec.data() + 560, date);
  SetText(rec, 564, "qwk");
  PutU32(rec.data() + 605, 0x05060708);
  PutU16(rec.data() + 609, 0x0A0B);
  std::fill(rec.begin() + 611, rec.end(), kDropped);
  return rec;
}

TEST_F(BaseRecords, MessageBaseFieldsMoveToTheA39Layout) {
  Bytes old = OldMessageBase(0);
  // The high word 0x2821 holds the date: 0x2821 >> 9 = 20 years after 1980, and the remaining 33 =
  // 1 * 32 + 1 is month 1, day 1. The low word 0 is midnight.
  Bytes second = OldMessageBase(0x28210000);  // 2000-01-01 00:00:00
  old.insert(old.end(), second.begin(), second.end());
  old.resize(old.size() + 100, kGarbage);  // a trailing piece is not a record
  test::WriteFile(dir / "mbases.dat", old);

  auto run = test::RunCaptured(ConvertMessageBaseRecords);
  EXPECT_TRUE(run.result);
  EXPECT_EQ(run.output, "Updating Message Base records to 1.12 : Success\n");
  Bytes file = test::ReadFile(dir / "mbases.dat");  // mbases.new has replaced it at the commit
  // Two records and no more: the 100 trailing bytes must not produce a third.
  ASSERT_EQ(file.size(), 2 * A39MessageBase::kSize);
  EXPECT_FALSE(test::Exists(dir / "mbases.new"));
  Bytes rec = Record(file, A39MessageBase::kSize, 0);

  EXPECT_EQ(GetU16(rec.data() + 0), 0xBEEF);  // the 2-byte value moved to the front
  EXPECT_EQ(TextAt(rec, 2, 60), std::string(40, 'N'));
  EXPECT_EQ(TextAt(rec, 63, 13), "tag");
  EXPECT_EQ(TextAt(rec, 77, 60), "description");
  EXPECT_EQ(TextAt(rec, A39MessageBase::kFileName, 40), "general");
  EXPECT_EQ(TextAt(rec, A39MessageBase::kPath, 80), "/bbs/msgs/");
  EXPECT_EQ(rec[260], 1);
  EXPECT_EQ(rec[261], 2);
  EXPECT_EQ(rec[262], 3);
  EXPECT_EQ(TextAt(rec, 263, 30), "text A");
  EXPECT_EQ(TextAt(rec, 294, 30), "text B");
  EXPECT_EQ(TextAt(rec, 325, 30), "text C");
  EXPECT_EQ(TextAt(rec, 356, 30), "text E");  // D and E trade places
  EXPECT_EQ(TextAt(rec, 387, 30), "text D");
  EXPECT_TRUE(AllZero(rec, 418, 449));  // the new text is empty
  for (int i = 0; i < 6; ++i) EXPECT_EQ(rec[449 + i], 10 + i);
  EXPECT_EQ(TextAt(rec, 455, 50), "origin");
  EXPECT_EQ(rec[A39MessageBase::kScanDefault1], 2);
  EXPECT_EQ(rec[A39MessageBase::kScanDefault2], 1);
  EXPECT_EQ(GetU32(rec.data() + 508), 65535u);  // widened, never negative
  EXPECT_EQ(GetU16(rec.data() + 512), 0x1234);
  EXPECT_EQ(TextAt(rec, 514, 20), "net A");
  EXPECT_EQ(TextAt(rec, 535, 20), "net B");
  EXPECT_EQ(TextAt(rec, 556, 20), "net C");
  EXPECT_EQ(GetU32(rec.data() + 577), 0x01020304u);
  // Month 0, day 0 of 1980 counts back to 32 days before 1980-01-01: 315532800 - 32 * 86400 =
  // 312768000.
  EXPECT_EQ(GetI32(rec.data() + 581), 312768000);  // the packed 0 is 1979-11-30, not "no date"
  EXPECT_EQ(TextAt(rec, 585, 40), "qwk");
  EXPECT_EQ(GetU32(rec.data() + 626), 0x05060708u);
  EXPECT_EQ(GetU16(rec.data() + 630), 0x0A0B);
  EXPECT_TRUE(AllZero(rec, 632, 768));  // reserved
  // Neither the dropped stretches nor the bytes behind the texts leave a trace.
  EXPECT_EQ(std::count(rec.begin(), rec.end(), kDropped), 0);
  EXPECT_EQ(std::count(rec.begin(), rec.end(), kGarbage), 0);

  // The second record has a different date, so this also shows that each record is converted from
  // its own bytes.
  EXPECT_EQ(GetI32(Record(file, A39MessageBase::kSize, 1).data() + 581), 946684800);
}

// An old file base record with every field set and garbage wherever a field has no content.
Bytes OldFileBase() {
  Bytes rec(OldFileBase::kSize, kGarbage);
  PutU16(rec.data(), 0x4321);
  SetText(rec, 2, std::string(40, 'F'));
  SetText(rec, 43, "description");
  SetText(rec, 104, "uploads");
  SetText(rec, 145, "acs one"), SetText(rec, 166, "acs two");
  // Six Str[30] fields of 31 bytes each: the last starts at 187 + 31 * 5 = 342 and ends right
  // before the path at 373.
  for (size_t i = 0; i < 6; ++i) SetText(rec, 187 + 31 * i, "text " + std::to_string(i));
  SetText(rec, 373, "/bbs/files/uploads/");
  rec[454] = 2;
  PutU32(rec.data() + 455, 0x11223344);
  PutU32(rec.data() + 459, 0x28210000);
  rec[463] = 7;
  SetText(rec, 464, std::string(30, 'W'));  // a full 30-character text into the widened Str[40]
  return rec;
}

TEST_F(BaseRecords, FileBaseFieldsMoveToTheA39Layout) {
  // A single record without a trailing piece, so the converted file can be indexed as the record
  // itself.
  test::WriteFile(dir / "fbases.dat", OldFileBase());
  auto run = test::RunCaptured(ConvertFileBaseRecords);
  EXPECT_TRUE(run.result);
  EXPECT_EQ(run.output, "Updating File Base records to 1.12 : Success\n");
  Bytes rec = test::ReadFile(dir / "fbases.dat");
  ASSERT_EQ(rec.size(), A39FileBase::kSize);

  EXPECT_EQ(GetU16(rec.data()), 0x4321);
  EXPECT_EQ(TextAt(rec, 2, 60), std::string(40, 'F'));
  EXPECT_EQ(TextAt(rec, 63, 60), "description");
  EXPECT_EQ(TextAt(rec, A39FileBase::kFileName, 40), "uploads");
  EXPECT_EQ(TextAt(rec, 165, 20), "acs one");
  EXPECT_EQ(TextAt(rec, 186, 20), "acs two");
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(TextAt(rec, 207 + 31 * i, 30), "text " + std::to_string(i));
  // The six texts end at 207 + 31 * 6 = 393; the new one fills the 31 bytes up to the path at 424.
  EXPECT_TRUE(AllZero(rec, 393, 424));  // the new text is empty
  EXPECT_EQ(TextAt(rec, 424, 80), "/bbs/files/uploads/");
  EXPECT_EQ(rec[A39FileBase::kScanDefault], 2);
  EXPECT_EQ(GetU32(rec.data() + 506), 0x11223344u);
  EXPECT_EQ(GetI32(rec.data() + 510), 946684800);
  EXPECT_EQ(rec[514], 7);
  EXPECT_EQ(TextAt(rec, 515, 40), std::string(30, 'W'));
  EXPECT_TRUE(AllZero(rec, 556, 640));  // reserved
  EXPECT_EQ(std::count(rec.begin(), rec.end(), kGarbage), 0);
}

// What differs between the two conversions, so that the failure tests can check both with one
// body. The texts are compared with the whole output, so they must match it to the letter.
struct BaseFile {
  const char* name;
  Outcome (*convert)(kelvor::Run&);
  const char* label;
  const char* notFound;
  const char* openFail;
  const char* writeFail;
  size_t oldSize;
};
const BaseFile kBaseFiles[] = {
    {"mbases", ConvertMessageBaseRecords, "Updating Message Base records to 1.12 : ", "No database found",
     "UNABLE TO OPEN MBASES.DAT", "UNABLE TO WRITE MBASES.NEW", OldMessageBase::kSize},
    {"fbases", ConvertFileBaseRecords, "Updating File Base records to 1.12 : ", "No database found",
     "UNABLE TO OPEN FBASES.DAT", "UNABLE TO WRITE FBASES.NEW", OldFileBase::kSize},
};

TEST_F(BaseRecords, MissingEmptyAndUnopenableFiles) {
  for (const BaseFile& b : kBaseFiles) {
    const std::string dat = dir / (std::string(b.name) + ".dat"), fresh = dir / (std::string(b.name) + ".new");
    auto missing = test::RunCaptured(b.convert);
    EXPECT_TRUE(missing.result) << b.name;
    EXPECT_EQ(missing.output, std::string(b.label) + b.notFound + "\n");
    EXPECT_FALSE(test::Exists(dat) || test::Exists(fresh)) << b.name;

    // An empty file counts as present: it converts to an empty file and reports "Success", where a
    // missing one gives the notFound text. Both outcomes are successes.
    test::WriteFile(dat, {});
    auto empty = test::RunCaptured(b.convert);
    EXPECT_TRUE(empty.result) << b.name;
    EXPECT_EQ(empty.output, std::string(b.label) + "Success\n");
    EXPECT_TRUE(test::Exists(dat) && test::ReadFile(dat).empty()) << b.name;

    std::filesystem::remove(dat);
    // A directory under the file's name makes the open fail for root too, which removing
    // permissions would not.
    std::filesystem::create_directory(dat);  // refused, not missing
    auto refused = test::RunCaptured(b.convert);
    EXPECT_FALSE(refused.result) << b.name;
    EXPECT_EQ(refused.output, std::string(b.label) + b.openFail + "\n");
    std::filesystem::remove(dat);
  }
}

// The new file outgrows the file size limit: the write fails part-way and is reported, never as "Success".
TEST_F(BaseRecords, WriteFailureIsReportedAndNothingIsReplaced) {
  for (const BaseFile& b : kBaseFiles) {
    const std::string dat = dir / (std::string(b.name) + ".dat");
    // Zeroed records are enough here, since only the size of the output matters.
    const Bytes old(300 * b.oldSize, 0);
    test::WriteFile(dat, old);
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit limit = saved;
    // The old file was written before the limit applies and just fits it; 300 larger records
    // cannot.
    limit.rlim_cur = old.size();  // the new records are larger than the old
    // By default SIGXFSZ ends the process; ignored, it lets the write past the limit return an
    // error that the converter can report.
    auto previous = ::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // Limit and signal handling belong to the whole process, so both are put back before the first
    // expectation, which may itself have to write.
    auto run = test::RunCaptured(b.convert);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);

    EXPECT_FALSE(run.result) << b.name;
    EXPECT_TRUE(run.ioFailed) << b.name;
    EXPECT_EQ(run.output, std::string(b.label) + b.writeFail + "\n");
    // The old file must survive byte for byte, and the partial .new file must be gone, so that it
    // cannot be taken for a finished one.
    EXPECT_EQ(test::ReadFile(dat), old) << b.name;
    EXPECT_FALSE(test::Exists(dir / (std::string(b.name) + ".new"))) << b.name;
  }
}

}  // namespace
}  // namespace kelvor
