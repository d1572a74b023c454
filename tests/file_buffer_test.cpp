/*
 * Exercises the buffered file class against real files in a temporary directory, made anew for
 * each test. Data goes in or out through the buffer, while the checks read the same files through
 * separate streams, so they can tell bytes still held in memory from bytes that have reached the
 * file. A replaced pause function counts the waits between open attempts, and a file system with a
 * size limit makes writes fail. The tests fix when flushes happen, where the position stands after
 * mixed reads and writes, and how long a failure stays reported.
 */
#include "lib/file_buffer.h"
#include "fault_file_system.h"
#include "lib/file_errors.h"
#include "lib/file_handles.h"
#include "lib/posix_file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kelvor {
namespace {

namespace fs = std::filesystem;

int gPauses = 0;
// Returns at once and only counts, so tests of retried opens do not wait. The counter is global
// because a plain function has no access to the fixture.
void CountPause(uint16_t) { ++gPauses; }

class FileBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the string holds the real directory name
    // only after the call.
    std::string pattern = (fs::temp_directory_path() / "file_buffer_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    gPauses = 0;
    SetPauseFunction(CountPause);
  }
  void TearDown() override {
    // The pause function is set outside the fixture and would otherwise stay in force after the
    // test.
    SetPauseFunction(nullptr);
    fs::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  void WriteFile(const std::string& name, const std::string& bytes) const {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a test opens it.
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }
  // Sees only what has been written to the file, not what a buffer still holds. A file that cannot
  // be opened gives an empty string, just as an empty file does.
  std::string ReadFile(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  uintmax_t SizeOf(const std::string& name) const { return fs::file_size(Path(name)); }

  // i * 7 alone would repeat every 256 bytes. Adding i / 251 shifts the later bytes, so byte 0 is
  // 0 but byte 256 is 1, and a block read from the wrong place does not pass unnoticed.
  static std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
  }

  fs::path dir_;
};

TEST_F(FileBufferTest, ClosedObjectTouchesNothing) {
  {
    // The inner scope runs the destructor before the directory is checked, so destroying a buffer
    // that was never opened is covered too.
    TFileBufferLE buffer(ProcessFileSystem(), 64);
    char byte = 0;
    EXPECT_FALSE(buffer.Opened());
    EXPECT_EQ(buffer.RecordSize(), 1);
    EXPECT_TRUE(buffer.Eof());
    EXPECT_EQ(buffer.ReadBlock(&byte, 1), 0);
    buffer.WriteBlock(&byte, 1);
    buffer.Close();
  }
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(FileBufferTest, EmptyFileIsAtEndAtOnce) {
  WriteFile("empty.dat", "");
  TFileBufferLE buffer(ProcessFileSystem(), 64);
  ASSERT_TRUE(buffer.Open(Path("empty.dat"), 10, kBufferOpenExisting, kModeReadWriteShared, 0));
  EXPECT_EQ(LastFileError, 0);
  // The end must be known straight after Open, before the caller has tried to read.
  EXPECT_TRUE(buffer.Eof());
  char record[10];
  EXPECT_FALSE(buffer.ReadRecord(record));
}

struct ReadShape {
  size_t fileSize;
  int32_t bufSize;
  int32_t recSize;
};

TEST_F(FileBufferTest, RecordByRecordGivesTheFileBytes) {
  const ReadShape shapes[] = {
      {1000, 16, 7},   // records straddle nearly every buffer end; a 6-byte piece is left over
      {1000, 16, 16},  // records fill buffers exactly
      {32, 16, 16},    // the file ends exactly at a buffer end
      {1000, 4096, 100}, {0, 16, 4},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(testing::Message() << "file " << shape.fileSize << " buffer " << shape.bufSize << " record "
                                    << shape.recSize);
    const std::string content = Pattern(shape.fileSize);
    WriteFile("records.dat", content);
    TFileBufferLE buffer(ProcessFileSystem(), shape.bufSize);
    ASSERT_TRUE(buffer.Open(Path("records.dat"), shape.recSize, kBufferOpenExisting, kModeReadWriteShared, 0));

    std::string seen;
    std::vector<char> record(static_cast<size_t>(shape.recSize));
    size_t wholeRecords = 0;
    int guard = 0;
    // The guard ends the loop if Eof never becomes true. The longest shape needs 143 reads: 142
    // whole records of 7 bytes and the last piece.
    while (!buffer.Eof() && ++guard < 10000) {
      // Overwrites the previous record, so that its bytes cannot pass for those of a short one.
      std::fill(record.begin(), record.end(), '\xEE');
      const bool whole = buffer.ReadRecord(record.data());
      // For 1000 bytes in records of 7, the last round has min(7, 1000 - 994) = 6 bytes left, so
      // ReadRecord must return false.
      const size_t expected = std::min<size_t>(static_cast<size_t>(shape.recSize), content.size() - seen.size());
      EXPECT_EQ(whole, expected == static_cast<size_t>(shape.recSize));
      seen.append(record.data(), expected);  // a short record leaves its bytes in the destination
      if (whole) ++wholeRecords;
    }
    EXPECT_EQ(seen, content);
    EXPECT_EQ(wholeRecords, shape.fileSize / static_cast<size_t>(shape.recSize));
    EXPECT_TRUE(buffer.Eof());
    EXPECT_FALSE(buffer.ReadRecord(record.data()));
    // Reaching the end, even with a partial record, does not count as a read failure.
    EXPECT_FALSE(buffer.ReadFailed());
  }
}

TEST_F(FileBufferTest, FlushesOnlyWhenTheBufferOverflows) {
  TFileBufferLE buffer(ProcessFileSystem(), 16);
  ASSERT_TRUE(buffer.Open(Path("out.dat"), 1, kBufferCreateTruncate, kModeReadWriteShared, 0));
  const std::string data = Pattern(17);
  // Exactly fills the buffer, which is not yet a reason to write. Byte 17 no longer fits and
  // pushes out the first 16, and Close writes the remaining one.
  buffer.WriteBlock(data.data(), 16);
  EXPECT_EQ(SizeOf("out.dat"), 0u);
  buffer.WriteBlock(data.data() + 16, 1);
  EXPECT_EQ(SizeOf("out.dat"), 16u);
  EXPECT_TRUE(buffer.Eof());
  buffer.Close();
  EXPECT_EQ(ReadFile("out.dat"), data);
  EXPECT_FALSE(buffer.WriteFailed());
}

TEST_F(FileBufferTest, BlockLargerThanTheBufferIsWrittenWhole) {
  TFileBufferLE buffer(ProcessFileSystem(), 16);
  ASSERT_TRUE(buffer.Open(Path("out.dat"), 1, kBufferCreateTruncate, kModeReadWriteShared, 0));
  const std::string data = Pattern(3 + 100);
  buffer.WriteBlock(data.data(), 3);
  // The 3 pending bytes must reach the file ahead of this block, which is itself larger than the
  // 16-byte buffer.
  buffer.WriteBlock(data.data() + 3, 100);
  buffer.Close();
  EXPECT_EQ(ReadFile("out.dat"), data);
}

TEST_F(FileBufferTest, WritesInTheMiddleReachTheFileBeforeARefill) {
  const std::string content = Pattern(40);
  WriteFile("mixed.dat", content);
  TFileBufferLE buffer(ProcessFileSystem(), 16);
  ASSERT_TRUE(buffer.Open(Path("mixed.dat"), 1, kBufferOpenExisting, kModeReadWriteShared, 0));
  char got[16];
  ASSERT_EQ(buffer.ReadBlock(got, 10), 10);
  buffer.WriteBlock("WXYZ", 4);              // bytes 10-13
  // Only bytes 14 and 15 are left of the first 16, so the buffer must be refilled. WXYZ exists
  // only in memory until then and would be lost if it were not written first, and writing it must
  // not shift the position of this read.
  ASSERT_EQ(buffer.ReadBlock(got, 10), 10);  // straddles: bytes 14-23, read again from the file
  EXPECT_EQ(std::string(got, 10), content.substr(14, 10));
  buffer.Close();
  std::string expected = content;
  expected.replace(10, 4, "WXYZ");
  EXPECT_EQ(ReadFile("mixed.dat"), expected);
}

TEST_F(FileBufferTest, CreateTruncatesAnExistingFile) {
  WriteFile("old.dat", "previous contents");
  TFileBufferLE buffer(ProcessFileSystem(), 64);
  ASSERT_TRUE(buffer.Open(Path("old.dat"), 1, kBufferCreateTruncate, kModeReadWriteShared, 0));
  EXPECT_TRUE(buffer.Eof());
  // Shorter than the 17 old bytes, so without truncation "vious contents" would remain behind it.
  buffer.WriteBlock("new", 3);
  buffer.Close();
  EXPECT_EQ(ReadFile("old.dat"), "new");
}

TEST_F(FileBufferTest, OpenOrCreateKeepsExistingFilesAndCreatesMissingOnes) {
  WriteFile("kept.dat", "abc");
  TFileBufferLE buffer(ProcessFileSystem(), 64);
  ASSERT_TRUE(buffer.Open(Path("kept.dat"), 1, kBufferOpenOrCreate, kModeReadWriteShared, 0));
  char got[3];
  EXPECT_EQ(buffer.ReadBlock(got, 3), 3);
  EXPECT_EQ(std::string(got, 3), "abc");
  buffer.Close();
  EXPECT_EQ(ReadFile("kept.dat"), "abc");

  ASSERT_TRUE(buffer.Open(Path("made.dat"), 1, kBufferOpenOrCreate, kModeReadWriteShared, 0));
  EXPECT_TRUE(buffer.Eof());
  // Nothing was written, yet the created file must stay, with length 0.
  buffer.Close();
  EXPECT_TRUE(fs::is_regular_file(Path("made.dat")));
  EXPECT_EQ(SizeOf("made.dat"), 0u);
}

TEST_F(FileBufferTest, OpenOrCreateNeverReplacesAnEntryItCannotOpen) {
  // A directory is refused for lack of access (retried) and a FIFO at once; neither may be replaced.
  fs::create_directory(Path("taken"));
  WriteFile("taken/inside", "x");
  ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0666), 0);
  TFileBufferLE buffer(ProcessFileSystem(), 64);

  EXPECT_FALSE(buffer.Open(Path("taken"), 1, kBufferOpenOrCreate, kModeReadWriteShared, 0));
  EXPECT_EQ(LastFileError, kFileAccessDenied);
  // The denied open pauses once for each retry, RetryCount times in all.
  EXPECT_EQ(gPauses, RetryCount);
  EXPECT_FALSE(buffer.Opened());
  EXPECT_EQ(ReadFile("taken/inside"), "x");

  EXPECT_FALSE(buffer.Open(Path("pipe"), 1, kBufferOpenForAppend, kModeReadWriteShared, 0));
  EXPECT_FALSE(buffer.Opened());
  EXPECT_TRUE(fs::is_fifo(Path("pipe")));
}

TEST_F(FileBufferTest, OpenExistingFailsOnAMissingFileWithoutWaiting) {
  TFileBufferLE buffer(ProcessFileSystem(), 64);
  EXPECT_FALSE(buffer.Open(Path("missing.dat"), 1, kBufferOpenExisting, kModeReadWriteShared, 0));
  EXPECT_EQ(LastFileError, kFileNotFound);
  // A missing file is reported at once, since only some errors are worth retrying.
  EXPECT_EQ(gPauses, 0);
  EXPECT_FALSE(fs::exists(Path("missing.dat")));
}

TEST_F(FileBufferTest, UnknownDispositionsFail) {
  WriteFile("file.dat", "abc");
  TFileBufferLE buffer(ProcessFileSystem(), 64);
  for (uint8_t disposition : {0, 5, 255}) {
    EXPECT_FALSE(buffer.Open(Path("file.dat"), 1, disposition, kModeReadWriteShared, 0)) << int(disposition);
    EXPECT_FALSE(buffer.Opened());
  }
  // The loop shows that an existing file survives a refused disposition; this shows that a missing
  // one is not created.
  EXPECT_FALSE(buffer.Open(Path("new.dat"), 1, 0, kModeReadWriteShared, 0));
  EXPECT_EQ(ReadFile("file.dat"), "abc");
  EXPECT_FALSE(fs::exists(Path("new.dat")));
}

TEST_F(FileBufferTest, AppendAndStartPosition) {
  WriteFile("log.dat", "abc");
  TFileBufferLE buffer(ProcessFileSystem(), 64);
  ASSERT_TRUE(buffer.Open(Path("log.dat"), 1, kBufferOpenForAppend, kModeReadWriteShared, 0));
  EXPECT_TRUE(buffer.Eof());
  buffer.WriteBlock("de", 2);
  buffer.Close();
  EXPECT_EQ(ReadFile("log.dat"), "abcde");

  // A start position overrides the end of an append.
  ASSERT_TRUE(buffer.Open(Path("log.dat"), 1, kBufferOpenForAppend, kModeReadWriteShared, 1));
  buffer.WriteBlock("X", 1);
  char got[4];
  EXPECT_EQ(buffer.ReadBlock(got, 4), 3);
  EXPECT_EQ(std::string(got, 3), "cde");
  buffer.Close();
  EXPECT_EQ(ReadFile("log.dat"), "aXcde");

  // Cut to 32 bits this position would be 0 and look valid, so it has to be refused and not
  // shortened.
  EXPECT_FALSE(buffer.Open(Path("log.dat"), 1, kBufferOpenExisting, kModeReadWriteShared, int64_t{1} << 32));
  EXPECT_EQ(LastFileError, kFileInvalidArgument);
  EXPECT_FALSE(buffer.Opened());
}

TEST_F(FileBufferTest, OpeningWhileOpenFlushesAndClosesTheFirstFile) {
  TFileBufferLE buffer(ProcessFileSystem(), 64);
  ASSERT_TRUE(buffer.Open(Path("first.dat"), 1, kBufferCreateTruncate, kModeReadWriteShared, 0));
  buffer.WriteBlock("hello", 5);
  EXPECT_EQ(SizeOf("first.dat"), 0u);
  // The five bytes are still in memory here. They must go to the first file before the buffer is
  // used for the second, and the record size changes to that of the new Open.
  ASSERT_TRUE(buffer.Open(Path("second.dat"), 4, kBufferCreateTruncate, kModeReadWriteShared, 0));
  EXPECT_EQ(ReadFile("first.dat"), "hello");
  EXPECT_EQ(buffer.RecordSize(), 4);
  buffer.WriteRecord("abcd");
  buffer.Close();
  EXPECT_EQ(ReadFile("second.dat"), "abcd");
  EXPECT_EQ(ReadFile("first.dat"), "hello");
}

TEST_F(FileBufferTest, PersistentReadFailureEndsTheFile) {
  WriteFile("unreadable.dat", Pattern(100));
  TFileBufferLE buffer(ProcessFileSystem(), 16);
  // Opened for writing only, every read of the file fails.
  ASSERT_TRUE(buffer.Open(Path("unreadable.dat"), 10, kBufferOpenExisting, kModeWrite, 0));
  // Already true before the first ReadRecord, so Open itself tries to fill the buffer. A failed
  // read also sets Eof, so that a loop running until Eof ends instead of spinning.
  EXPECT_TRUE(buffer.ReadFailed());
  int reads = 0;
  char record[10];
  while (!buffer.Eof() && reads < 100) {
    buffer.ReadRecord(record);
    ++reads;
  }
  EXPECT_TRUE(buffer.Eof());
  EXPECT_EQ(reads, 0);
  EXPECT_FALSE(buffer.ReadRecord(record));
}

TEST_F(FileBufferTest, FailedWritesAreReported) {
  // Declared before the buffer and so destroyed after it, because the buffer keeps using it until
  // it is closed.
  test::FaultFileSystem files;
  TFileBufferLE buffer(files, 16);
  const std::string data = Pattern(40);
  // Written through an ordinary stream, which the size limit does not affect, so the file can
  // start out longer than the 10 bytes allowed.
  WriteFile("long.dat", Pattern(12));
  {
    files.LimitFileSize(10);
    ASSERT_TRUE(buffer.Open(Path("full.dat"), 1, kBufferCreateTruncate, kModeReadWriteShared, 0));
    buffer.WriteBlock(data.data(), 17);  // the overflow flush stores only 10 of 16 bytes
    EXPECT_TRUE(buffer.WriteFailed());
    // The short write itself returns no error, only a count of 10, so the buffer has to report a
    // code of its own.
    EXPECT_EQ(LastFileError, kFileWriteFailure);

    // Reopening while open keeps the failure of the file it closes.
    ASSERT_TRUE(buffer.Open(Path("other.dat"), 1, kBufferCreateTruncate, kModeReadWriteShared, 0));
    EXPECT_TRUE(buffer.WriteFailed());
    buffer.Close();

    // The last flush, at Close, stores nothing at all: the file already reaches past the limit.
    ASSERT_TRUE(buffer.Open(Path("long.dat"), 1, kBufferOpenForAppend, kModeReadWriteShared, 0));
    // The object was closed before this Open, so the earlier failure is cleared, unlike when
    // reopening while open.
    EXPECT_FALSE(buffer.WriteFailed());
    buffer.WriteBlock(data.data(), 5);
    // Five bytes fit into the buffer, so nothing has been written yet. The failure appears only at
    // Close, so a caller has to check WriteFailed after closing.
    EXPECT_FALSE(buffer.WriteFailed());
    buffer.Close();
    EXPECT_TRUE(buffer.WriteFailed());
    EXPECT_EQ(LastFileError, EFBIG);  // not in the table of codes, so the error number itself
    files.LimitFileSize(-1);
  }
  // The first file keeps the 10 bytes that fitted, and the second is unchanged because its write
  // at 12 was refused outright.
  EXPECT_EQ(SizeOf("full.dat"), 10u);
  EXPECT_EQ(SizeOf("long.dat"), 12u);

  // Open on a closed object starts afresh.
  ASSERT_TRUE(buffer.Open(Path("fine.dat"), 1, kBufferCreateTruncate, kModeReadWriteShared, 0));
  EXPECT_FALSE(buffer.WriteFailed());
  buffer.WriteBlock(data.data(), 40);
  buffer.Close();
  EXPECT_FALSE(buffer.WriteFailed());
  EXPECT_EQ(ReadFile("fine.dat"), data);
}

}  // namespace
}  // namespace kelvor
