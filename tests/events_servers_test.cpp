/*
 * Runs the event and server record converters on generated old files and compares the resulting
 * new files byte by byte. Each layout table pairs places in the new record with places in the old
 * one, and the same table both builds the old test record and derives the expected new one, so a
 * changed offset has to be changed only there. Values that are not plain copies, the event number
 * and the web root, are written over the expected record afterwards. The failure tests hand a
 * table of file names, sizes and messages to shared helpers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/bytes.h"
#include "record_conversion_cases.h"
#include "test_support.h"
#include "users/event_record.h"
#include "users/server_record.h"

namespace kelvor {
namespace {

using test::Bytes;
using test::Origin;
using test::RawFrom;
using test::TextFrom;

// Record sizes in bytes. Whole-file checks are multiples of these, so three events must give 3 *
// 640 = 1920 bytes.
constexpr size_t kOldEvent = 412, kEvent = 640, kOldServer = 128, kServer = 384;

// The new event record as filled from the old one; the record number at 0 is checked apart.
const std::vector<Origin> kEventLayout = {
    RawFrom(4, 0, 1),
    TextFrom(6, 40, 1, 40),
    RawFrom(47, 42, 1),
    RawFrom(48, 43, 2),
    RawFrom(50, 45, 7),
    TextFrom(57, 160, 52, 160),
    TextFrom(218, 160, 213, 160),
    TextFrom(379, 160, 213, 160),  // the same old text again
    RawFrom(540, 375, 1),
    RawFrom(547, 376, 4),
    RawFrom(551, 380, 1),
};

// The new server record as filled from the old one; WebRoot at 96 is checked apart.
const std::vector<Origin> kServerLayout = {
    RawFrom(0, 0, 1),       TextFrom(1, 19, 1, 19), TextFrom(21, 39, 21, 39), RawFrom(61, 61, 1), RawFrom(62, 62, 4),
    TextFrom(66, 8, 66, 6), RawFrom(75, 73, 2),     RawFrom(77, 75, 2),       RawFrom(79, 77, 1), RawFrom(80, 78, 1),
    RawFrom(81, 79, 2),     RawFrom(83, 84, 2),     RawFrom(85, 86, 1),       RawFrom(86, 92, 1), RawFrom(87, 81, 1),
    RawFrom(88, 82, 1),     RawFrom(89, 83, 1),     RawFrom(90, 87, 2),       RawFrom(92, 89, 1), RawFrom(93, 90, 1),
    RawFrom(94, 91, 1),     RawFrom(95, 93, 1),
};

const test::ConversionCase kEventCase{
    .name = "events",
    .run = ConvertEvents,
    .label = "Updating Event records to 1.12 : ",
    .oldName = "event.dat",
    .newName = "event.new",
    .oldSize = kOldEvent,
    .newSize = kEvent,
    .notFoundText = "File not found",
    .openFailText = "UNABLE TO OPEN DATA FILE",
    .createFailText = "UNABLE TO CREATE EVENT.NEW",
    .readFailText = "UNABLE TO READ EVENT.DAT",
    .writeFailText = "UNABLE TO WRITE EVENT.NEW",
};
const test::ConversionCase kServerCase{
    .name = "servers",
    .run = ConvertServers,
    .label = "Updating Server records to 1.12 : ",
    .oldName = "servers.dat",
    .newName = "servers.new",
    .oldSize = kOldServer,
    .newSize = kServer,
    .notFoundText = "File not found",
    .openFailText = "UNABLE TO OPEN DATA FILE",
    .createFailText = "UNABLE TO CREATE SERVERS.NEW",
    .readFailText = "UNABLE TO READ SERVERS.DAT",
    .writeFailText = "UNABLE TO WRITE SERVERS.NEW",
};

TEST(EventRecords, EveryFieldLandsAtItsNewOffsetAndRecordsAreNumbered) {
  // 255 is longer than the largest text field (160), 3 fits even the smallest (6), and 0 is the
  // empty text.
  for (uint8_t textLength : {255, 3, 0}) {
    SCOPED_TRACE(int(textLength));
    const Bytes old = test::PatternRecord(kOldEvent, kEventLayout, textLength);
    // Three records plus a trailing piece: numbers 1, 2, 3 in file order, whatever the records hold.
    Bytes file = test::Concat({old, old, old});
    // 100 bytes are less than one 412-byte record, so this tail must not become a fourth record.
    file.insert(file.end(), old.begin(), old.begin() + 100);
    Bytes got = test::ConvertFile(ConvertEvents, "event.dat", file);
    ASSERT_EQ(got.size(), 3 * kEvent);
    for (uint32_t n = 1; n <= 3; ++n) {
      Bytes expected = test::ExpectedRecord(kEvent, kEventLayout, old);
      // The number fills bytes 0-3, which the layout leaves out because its first field starts at
      // 4. Numbers start at 1 while RecordAt counts from 0.
      PutU32(expected.data(), n);
      EXPECT_EQ(test::Differences(test::RecordAt(got, n - 1, kEvent), expected), "") << "record " << n;
    }
  }
}

TEST(EventRecords, FailuresAndPartialRecords) {
  test::ExpectFailurePaths(kEventCase);
  test::ExpectWholeRecordsOnly(kEventCase);
}

TEST(ServerRecords, EveryFieldLandsAtItsNewOffsetWithTheWebRoot) {
  for (uint8_t textLength : {255, 3, 0}) {
    SCOPED_TRACE(int(textLength));
    const Bytes old = test::PatternRecord(kOldServer, kServerLayout, textLength);
    Bytes got = test::ConvertFile(ConvertServers, "servers.dat", test::Concat({old, old}), "/bbs/");
    ASSERT_EQ(got.size(), 2 * kServer);
    Bytes expected = test::ExpectedRecord(kServer, kServerLayout, old);
    // WebRoot has its length byte at 96 and room for 80 characters from 97. It comes from the
    // system path and not from the old record, so both records must hold the same text.
    PutStr(expected.data() + 96, 80, "/bbs/webroot/");
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(test::Differences(test::RecordAt(got, i, kServer), expected), "");
  }
}

TEST(ServerRecords, WebRootIsCutToItsField) {
  // With the 8 characters of "webroot/", 72 becomes exactly 80, while 74 becomes 82 and loses the
  // final "t/".
  const std::string path72 = "/" + std::string(70, 'p') + "/", path74 = "/" + std::string(72, 'p') + "/";
  struct Case {
    std::string systemPath, webRoot;
  };
  const Case cases[] = {
      {"/bbs/", "/bbs/webroot/"},
      {path72, path72 + "webroot/"},  // exactly 80 characters
      {path74, path74 + "webroo"},    // only the first 80 characters of the joined path
  };
  for (const auto& c : cases) {
    Bytes got = test::ConvertFile(ConvertServers, "servers.dat", Bytes(kOldServer, 0), c.systemPath);
    ASSERT_EQ(got.size(), kServer);
    EXPECT_EQ(GetStr(got.data() + 96, 80), c.webRoot);
    // The old record is all zeros, so everything behind the text must be zero too. For
    // "/bbs/webroot/", 13 characters, that is 274 bytes from offset 110, and characters written
    // past the cut would show up here.
    EXPECT_EQ(Bytes(got.begin() + 97 + c.webRoot.size(), got.end()), Bytes(kServer - 97 - c.webRoot.size(), 0));
  }
}

TEST(ServerRecords, FailuresAndPartialRecords) {
  test::ExpectFailurePaths(kServerCase);
  test::ExpectWholeRecordsOnly(kServerCase);
}

}  // namespace
}  // namespace kelvor
