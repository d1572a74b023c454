#include "lib/file_copy.h"
#include "lib/file_entries.h"
#include "lib/file_errors.h"
#include "lib/file_handles.h"
#include "lib/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/record_io.h"
#include "lib/transaction.h"
#include "test_support.h"

namespace kelvor {
namespace {

// Counts pauses since SetUp. It is a global because the hook is a plain function pointer, which
// cannot carry a fixture's state.
int gPauses = 0;
void CountPause(uint16_t) { ++gPauses; }

class FileLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gPauses = 0;
    SetPauseFunction(CountPause);
  }
  // The hook outlives the fixture object, so the counter is taken out again before other tests
  // run.
  void TearDown() override { SetPauseFunction(nullptr); }
  test::TempDir dir;
};

TEST(FileErrors, PlatformNumbersMapToCodes) {
  // Several errno values share one code: EMFILE and ENFILE both give 4. The last row expects EXDEV
  // back as its own number, the case of an errno with no code assigned.
  const struct {
    int err;
    uint16_t code;
  } cases[] = {{0, 0},        {ENOENT, 2},   {ENAMETOOLONG, 3}, {EMFILE, 4},   {ENFILE, 4},   {EACCES, 5},
               {EBUSY, 5},    {EEXIST, 5},   {ENOTDIR, 5},      {EISDIR, 5},   {EROFS, 5},    {ENOTEMPTY, 5},
               {EBADF, 6},    {EINTR, 101},  {EIO, 101},        {EAGAIN, 101}, {ENOSPC, 101}, {EPIPE, 101},
               {ENOMEM, 217}, {EFAULT, 217}, {EINVAL, 218},     {EXDEV, EXDEV}};
  for (const auto& c : cases) EXPECT_EQ(FileErrorFromErrno(c.err), c.code) << c.err;
}

TEST_F(FileLayerTest, MissingFileFailsAtOnceWithCode2) {
  FileHandle f(ProcessFileSystem(), dir / "absent.dat");
  EXPECT_FALSE(OpenFileRetry(f, 1, kModeReadWriteShared));
  EXPECT_EQ(LastFileError, 2);
  // Code 2 is final: waiting is not expected to make a missing file appear, so there is no retry.
  EXPECT_EQ(gPauses, 0);
}

TEST_F(FileLayerTest, DirectoryOpenedForWritingIsRefusedThirtyTimes) {
  // Refused by the file's kind, so it holds for root too, where permissions would not refuse.
  ::mkdir((dir / "sub").c_str(), 0777);
  FileHandle f(ProcessFileSystem(), dir / "sub");
  EXPECT_FALSE(OpenFileRetry(f, 1, kModeReadWriteShared));
  EXPECT_EQ(LastFileError, 5);
  // Code 5 also covers EBUSY, which can pass, so the open is tried again with a pause for each
  // refusal before it gives up.
  EXPECT_EQ(gPauses, 30);
}

TEST_F(FileLayerTest, FifoFailsAtOnceWithoutBlocking) {
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0666), 0);
  FileHandle f(ProcessFileSystem(), dir / "pipe");
  // A plain read-only open of a FIFO waits until a writer appears. None ever does here, so an open
  // without a guard would hang the test instead of failing it.
  EXPECT_FALSE(OpenFileRetry(f, 1, kModeRead));
  EXPECT_EQ(LastFileError, kFileNotRegular);
  EXPECT_EQ(gPauses, 0);
}

TEST_F(FileLayerTest, RecordReadsAndShortReadAtEnd) {
  test::WriteText(dir / "r.dat", "abcdefg");
  FileHandle f(ProcessFileSystem(), dir / "r.dat");
  // With records of 3 bytes, the 7 bytes are record 0 "abc", record 1 "def" and a lone "g" that
  // belongs to no whole record.
  ASSERT_TRUE(OpenFileRetry(f, 3, kModeReadWriteShared));
  char buf[8] = {};
  int32_t n = 0;
  ASSERT_TRUE(ReadRetry(f, buf, 5, n));
  EXPECT_EQ(n, 2);  // two whole records of three bytes
  // Seeks count records, not bytes: record 2 starts at byte 6, where only "g" is left. ReadRetry
  // reports a short count as success, but ReadRecordRetry needs a whole record and fails with 100,
  // without pausing.
  ASSERT_TRUE(SeekRetry(f, 2));
  EXPECT_FALSE(ReadRecordRetry(f, buf));
  EXPECT_EQ(LastFileError, 100);
  EXPECT_EQ(gPauses, 0);
  // Record 1 covers bytes 3 to 5, so the write replaces "def" and leaves the "g" after it alone.
  ASSERT_TRUE(SeekRetry(f, 1));
  ASSERT_TRUE(WriteRetry(f, "XYZ", 1, n));
  EXPECT_EQ(n, 1);
  EXPECT_EQ(CloseFile(f), 0);
  EXPECT_EQ(test::ReadText(dir / "r.dat"), "abcXYZg");
}

TEST_F(FileLayerTest, CreateEmptiesAnExistingFile) {
  test::WriteText(dir / "c.dat", "old content");
  FileHandle f(ProcessFileSystem(), dir / "c.dat");
  ASSERT_TRUE(CreateFileRetry(f, 1, kModeRead));
  int32_t n = 0;
  // Had the file not been emptied, these three bytes would leave "new content" behind.
  ASSERT_TRUE(WriteRetry(f, "new", 3, n));  // opened for writing whatever the mode says
  CloseFile(f);
  EXPECT_EQ(test::ReadText(dir / "c.dat"), "new");
}

TEST_F(FileLayerTest, CopyFileWithAndWithoutKeepTime) {
  // 70000 bytes are more than 64 KiB, so a copy through a buffer of that size or smaller needs
  // more than one pass.
  test::WriteText(dir / "src", std::string(70000, 'q'));
  // The first entry is the access time, left as it is; the second sets the modification time that
  // the copies are compared by.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};  // 2001-09-09, an even second
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "src").c_str(), times, 0), 0);
  ASSERT_TRUE(CopyFile(ProcessFileSystem(), dir / "src", dir / "kept", true));
  ASSERT_TRUE(CopyFile(ProcessFileSystem(), dir / "src", dir / "fresh", false));
  EXPECT_EQ(test::ReadText(dir / "kept"), std::string(70000, 'q'));
  struct stat kept {
  }, fresh{};
  ::stat((dir / "kept").c_str(), &kept);
  ::stat((dir / "fresh").c_str(), &fresh);
  EXPECT_EQ(kept.st_mtime, 1000000000);
  EXPECT_NE(fresh.st_mtime, 1000000000);
  // An empty source has no data to write, yet the target must still come into being.
  test::WriteText(dir / "empty", "");
  EXPECT_TRUE(CopyFile(ProcessFileSystem(), dir / "empty", dir / "empty2", false));
  EXPECT_TRUE(test::Exists(dir / "empty2"));
  EXPECT_FALSE(CopyFile(ProcessFileSystem(), dir / "absent", dir / "x", false));
  EXPECT_EQ(LastFileError, 2);
}

TEST_F(FileLayerTest, RenameReplacesTargetAndKeepsItWhenItFails) {
  test::WriteText(dir / "a", "new");
  test::WriteText(dir / "b", "old");
  // The result is an error code, not a bool: 0 means success, and the failing rename below returns
  // 2.
  EXPECT_EQ(RenameFile(ProcessFileSystem(), dir / "a", dir / "b"), 0);
  EXPECT_EQ(test::ReadText(dir / "b"), "new");
  EXPECT_FALSE(test::Exists(dir / "a"));
  // A rename that fails leaves the target in place.
  EXPECT_EQ(RenameFile(ProcessFileSystem(), dir / "missing", dir / "b"), 2);
  EXPECT_EQ(test::ReadText(dir / "b"), "new");
}

TEST_F(FileLayerTest, DirectoryOperations) {
  EXPECT_FALSE(DirExists(ProcessFileSystem(), ""));
  EXPECT_TRUE(DirExists(ProcessFileSystem(), "/"));
  test::WriteText(dir / "plain", "x");
  EXPECT_FALSE(DirExists(ProcessFileSystem(), dir / "plain"));
  EXPECT_TRUE(FileExists(ProcessFileSystem(), dir / "plain"));
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  EXPECT_FALSE(FileExists(ProcessFileSystem(), dir / "dangling"));

  ASSERT_TRUE(CreateDirPath(ProcessFileSystem(), dir / "x/y/z"));
  EXPECT_TRUE(DirExists(ProcessFileSystem(), dir / "x/y/z//"));
  EXPECT_FALSE(CreateDirPath(ProcessFileSystem(), dir / "plain/sub"));

  test::WriteText(dir / "x/keep.TXT", "k");
  test::WriteText(dir / "x/gone.txt", "g");
  test::WriteText(dir / "x/.hidden", "h");
  DeleteFilesExcept(ProcessFileSystem(), dir / "x/", "KEEP.txt");
  EXPECT_TRUE(test::Exists(dir / "x/keep.TXT"));
  EXPECT_FALSE(test::Exists(dir / "x/gone.txt"));
  EXPECT_TRUE(test::Exists(dir / "x/.hidden"));
  EXPECT_TRUE(DirExists(ProcessFileSystem(), dir / "x/y"));

  EXPECT_FALSE(RemoveDir(ProcessFileSystem(), dir / "x/y"));  // not empty
  EXPECT_TRUE(RemoveDir(ProcessFileSystem(), dir / "x/y/z"));
}

// A damaged record's name such as "users.dat" + a zero byte + ".scn" must not act on users.dat, which is all the
// platform would see of it.
TEST_F(FileLayerTest, NameWithAZeroByteActsOnNoOtherFile) {
  test::WriteText(dir / "users.dat", "keep");
  test::WriteText(dir / "other", "new");
  ASSERT_TRUE(CreateDirPath(ProcessFileSystem(), dir / "sub"));
  // The length is given because a C string would end at the zero: 9 bytes of "users.dat", the zero
  // and 4 of ".scn" make 14.
  const std::string bad = dir / std::string("users.dat\0.scn", 14);
  const std::string badDir = dir / std::string("sub\0/x", 6);

  FileHandle f(ProcessFileSystem(), bad);
  EXPECT_FALSE(OpenFileRetry(f, 1, kModeReadWriteShared));
  // A name the platform cannot hold counts as absent where it is the source, and as an invalid
  // argument where it is to be created. The renames below show both sides.
  EXPECT_EQ(LastFileError, kFileNotFound);
  EXPECT_FALSE(CreateFileRetry(f, 1, kModeReadWriteShared));
  EXPECT_EQ(LastFileError, kFileInvalidArgument);
  EXPECT_FALSE(FileExists(ProcessFileSystem(), bad));
  EXPECT_FALSE(EraseFile(ProcessFileSystem(), bad));
  EXPECT_EQ(RenameFile(ProcessFileSystem(), bad, dir / "other"), kFileNotFound);
  EXPECT_EQ(RenameFile(ProcessFileSystem(), dir / "other", bad), kFileInvalidArgument);
  EXPECT_FALSE(CopyFile(ProcessFileSystem(), dir / "other", bad, false));
  InputFile in(ProcessFileSystem());
  EXPECT_EQ(in.Open(bad), kFileNotFound);
  OutputFile out(test::RungTransaction());
  EXPECT_EQ(out.Create(bad), kFileInvalidArgument);
  // The bad target must be refused before the second, valid name is created, or a stray users.new
  // would remain.
  EXPECT_EQ(out.Create(bad, dir / "users.new"), kFileInvalidArgument);
  EXPECT_FALSE(test::Exists(dir / "users.new"));

  EXPECT_FALSE(DirExists(ProcessFileSystem(), badDir));
  EXPECT_FALSE(CreateDirPath(ProcessFileSystem(), dir / std::string("sub\0/new", 8)));
  EXPECT_FALSE(RemoveDir(ProcessFileSystem(), badDir));
  test::WriteText(dir / "sub/file", "f");
  // Cut at the zero, this would name sub/ itself, so the file just written shows whether anything
  // was deleted.
  DeleteFilesExcept(ProcessFileSystem(), dir / std::string("sub/\0", 5), "");

  Transaction& t = test::RungTransaction();
  // Starts from an empty transaction, so that Empty() below speaks only of the calls made here.
  t.Discard();
  t.Erase(bad);
  t.RemoveDirectory(badDir);
  EXPECT_TRUE(t.Empty());
  // Erasing a name that cannot exist stages nothing, but a replacement that cannot be stored would
  // lose data, so it must mark the transaction as failed.
  t.Replace(dir / "other", bad);
  EXPECT_TRUE(t.IoFailed());
  EXPECT_TRUE(t.Empty());
  t.Discard();

  EXPECT_EQ(test::ReadText(dir / "users.dat"), "keep");
  EXPECT_EQ(test::ReadText(dir / "sub/file"), "f");
  EXPECT_TRUE(DirExists(ProcessFileSystem(), dir / "sub"));
}

TEST(PathHelpers, TrailingSlashAndExtension) {
  EXPECT_EQ(AddTrailingSlash(""), "/");
  EXPECT_EQ(AddTrailingSlash("a"), "a/");
  EXPECT_EQ(AddTrailingSlash("a/"), "a/");
  // A backslash already counts as a trailing separator here, though WithoutTrailingSlashes does
  // not strip one.
  EXPECT_EQ(AddTrailingSlash("a\\"), "a\\");
  // The last dot of the whole text decides, even one inside a directory name, so pass a bare file
  // name if the directory part matters.
  EXPECT_EQ(StripExtension("dir.v2/name"), "dir");
  EXPECT_EQ(StripExtension("name"), "name");
  EXPECT_EQ(StripExtension("a.b.c"), "a.b");
  EXPECT_EQ(CutFileName(std::string(300, 'n')).size(), 255u);
}

TEST(PathHelpers, WithoutTrailingSlashes) {
  // Only slashes at the end go, and a path made of nothing else keeps one. Dots are not resolved:
  // "a/./" becomes "a/.".
  const struct {
    const char* path;
    const char* stripped;
  } kCases[] = {{"", ""},      {"/", "/"},         {"//", "/"}, {"a", "a"},     {"a/", "a"},
                {"a///", "a"}, {"/a/b//", "/a/b"}, {"./", "."}, {"a\\", "a\\"}, {"a/./", "a/."}};
  for (const auto& c : kCases) EXPECT_EQ(WithoutTrailingSlashes(c.path), c.stripped) << '"' << c.path << '"';
  // The root directory keeps its name where a path is tested as a directory.
  EXPECT_TRUE(DirExists(ProcessFileSystem(), "/"));
  EXPECT_TRUE(DirExists(ProcessFileSystem(), "//"));
}

}  // namespace
}  // namespace kelvor
