#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "areas/base_list.h"
#include "areas/base_records.h"
#include "lib/bytes.h"
#include "lib/file_errors.h"
#include "lib/paths.h"
#include "lib/posix_file_system.h"
#include "record_conversion_cases.h"
#include "test_support.h"

namespace kelvor {
namespace {

using test::Bytes;

struct Listed {
  std::string name, fileName, path;  // path: a message base's Path; unused for a file base
};

// The list of `kind` in `layout`, one record per base and a trailing piece shorter than a record.
Bytes List(const BaseLayout& layout, const std::vector<Listed>& bases) {
  Bytes file;
  for (const Listed& base : bases) {
    Bytes record(layout.size, 0x5A);
    PutStr(record.data() + layout.name, layout.nameCap, base.name);
    PutStr(record.data() + layout.fileName, layout.fileNameCap, base.fileName);
    if (layout.hasPath) PutStr(record.data() + layout.path, layout.pathCap, base.path);
    file.insert(file.end(), record.begin(), record.end());
  }
  file.insert(file.end(), layout.size - 1, 0x41);
  return file;
}

struct ListCase {
  BaseKind kind;
  const char* revision;
  size_t size;  // the record size the revision's list has
};

// Each layout: the bases come in file order with their names, directories and stems; a FileName leading out of the
// installation's directories is marked, and left out of the stems.
TEST(BaseList, GivesEveryWholeRecordOfEachLayout) {
  const ListCase cases[] = {
      {BaseKind::kMessage, "1.10 A11", OldMessageBase::kSize}, {BaseKind::kMessage, "1.12 A37", OldMessageBase::kSize},
      {BaseKind::kMessage, "1.12 A39", A39MessageBase::kSize}, {BaseKind::kMessage, "1.12 A47", A39MessageBase::kSize},
      {BaseKind::kFile, "1.12 A19", OldFileBase::kSize},       {BaseKind::kFile, "1.12 A46", A39FileBase::kSize}};
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.revision);
    test::TempDir dir;
    const std::string data = dir / "data/", msgs = dir / "msgs/";
    std::filesystem::create_directories(data);
    const bool message = c.kind == BaseKind::kMessage;
    const BaseLayout layout = LayoutOfBases(c.kind, c.revision);
    ASSERT_EQ(layout.size, c.size);
    const std::string longName(layout.nameCap, 'N');
    test::WriteFile(
        data + (message ? "mbases.dat" : "fbases.dat"),
        List(layout,
             {{"General", "general", msgs}, {longName, "../../../etc/passwd", msgs}, {"Sub", "sub/files", msgs}}));
    const std::string dirOf = message ? msgs : data;

    BaseList list(ProcessFileSystem(), data, c.kind, c.revision);
    ASSERT_EQ(list.Open(), kFileOk);
    std::vector<BaseFiles> got;
    for (BaseFiles base; list.Next(base);) got.push_back(base);
    EXPECT_FALSE(list.ReadFailed());
    ASSERT_EQ(got.size(), 3u);
    const struct {
      std::string name, fileName;
      bool usable;
    } want[] = {{"General", "general", true}, {longName, "../../../etc/passwd", false}, {"Sub", "sub/files", true}};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(got[i].name, want[i].name);
      EXPECT_EQ(got[i].fileName, want[i].fileName);
      EXPECT_EQ(got[i].dir, dirOf);
      EXPECT_EQ(got[i].stem, dirOf + want[i].fileName);
      EXPECT_EQ(got[i].usable, want[i].usable) << got[i].stem;
    }

    std::vector<BaseFiles> all;
    std::vector<std::string> stems;
    EXPECT_TRUE(message ? MessageBases(ProcessFileSystem(), data, c.revision, all)
                        : FileBases(ProcessFileSystem(), data, c.revision, all));
    EXPECT_EQ(all.size(), 3u);
    EXPECT_TRUE(message ? MessageBaseStems(ProcessFileSystem(), data, c.revision, stems)
                        : FileBaseStems(ProcessFileSystem(), data, c.revision, stems));
    EXPECT_EQ(stems, (std::vector<std::string>{dirOf + "general", dirOf + "sub/files"}));
  }
}

// A list that is not there gives no bases; one that is there but cannot be opened, or not read to its end, is an
// error.
TEST(BaseList, TellsAMissingListFromOneThatFails) {
  test::TempDir dir;
  const std::string data = dir.Path();
  FileSystem& files = ProcessFileSystem();
  std::vector<BaseFiles> bases;
  std::vector<std::string> stems;

  BaseList missing(files, data, BaseKind::kMessage, "1.10 A11");
  const uint16_t notThere = missing.Open();
  EXPECT_EQ(notThere, kFileNotFound);
  EXPECT_TRUE(missing.Missing(notThere));
  EXPECT_TRUE(MessageBases(files, data, "1.10 A11", bases));
  EXPECT_TRUE(bases.empty());

  std::filesystem::create_directory(dir / "mbases.dat");
  BaseList directory(files, data, BaseKind::kMessage, "1.10 A11");
  const uint16_t isDirectory = directory.Open();
  EXPECT_NE(isDirectory, kFileOk);
  EXPECT_TRUE(directory.Missing(isDirectory));
  BaseFiles base;
  EXPECT_FALSE(directory.Next(base));
  EXPECT_TRUE(MessageBaseStems(files, data, "1.10 A11", stems));

  test::MakeUnreadable(dir / "fbases.dat");
  BaseList unreadable(files, data, BaseKind::kFile, "1.10 A11");
  ASSERT_EQ(unreadable.Open(), kFileOk);
  EXPECT_FALSE(unreadable.Next(base));
  EXPECT_TRUE(unreadable.ReadFailed());
  EXPECT_FALSE(FileBases(files, data, "1.10 A11", bases));
  EXPECT_FALSE(FileBaseStems(files, data, "1.10 A11", stems));
  EXPECT_TRUE(bases.empty());
  EXPECT_TRUE(stems.empty());

  // The running test program cannot be opened for writing, even by root.
  std::filesystem::remove_all(dir / "mbases.dat");
  std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"), dir / "mbases.dat");
  BaseList busy(files, data, BaseKind::kMessage, "1.10 A11");
  const uint16_t cannotOpen = busy.Open(true);
  if (cannotOpen == kFileOk) GTEST_SKIP() << "this kernel lets a running program be opened for writing";
  EXPECT_FALSE(busy.Missing(cannotOpen));
}

}  // namespace
}  // namespace kelvor
