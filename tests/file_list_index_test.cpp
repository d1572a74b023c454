#include "areas/file_list_index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fault_file_system.h"
#include "lib/bytes.h"
#include "lib/crc64.h"
#include "lib/file_errors.h"
#include "test_support.h"

namespace kelvor {
namespace {

using test::Bytes;

constexpr const char* kLabel = "Creating filebase list indexes           : ";

Bytes FileBase(const std::string& name) {
  Bytes rec(495, 0x33);
  PutStr(rec.data() + 104, 40, name);
  return rec;
}

// A listing record for a name; the rest of the record is filler the index must not read.
Bytes ListingRecord(const std::string& name, uint8_t lengthByte) {
  Bytes rec(121, 0x61);  // 'a': would change a key if read as part of a name
  rec[0] = lengthByte;
  std::copy(name.begin(), name.end(), rec.begin() + 1);
  return rec;
}

void Append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

std::vector<uint64_t> Keys(const Bytes& index) {
  std::vector<uint64_t> keys;
  for (size_t at = 0; at + 8 <= index.size(); at += 8) keys.push_back(GetU64(&index[at]));
  return keys;
}

class FileListIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    SetPauseFunction([](uint16_t) {});
    test::SetHeader(dir.Path(), dir / "data/", "1.10 A11");
    std::filesystem::create_directories(dir / "data");
  }
  void TearDown() override { SetPauseFunction(nullptr); }
  std::string Data(const std::string& name) const { return dir / ("data/" + name); }
  test::TempDir dir;
};

TEST_F(FileListIndex, OneCaseBlindKeyPerWholeListingRecord) {
  Bytes bases;
  for (const char* name : {"files", "empty", "nolist", "stale"}) Append(bases, FileBase(name));
  // A trailing piece shorter than a base record is no base, although its name field holds "tail".
  Bytes tail = FileBase("tail");
  tail.resize(300);
  Append(bases, tail);
  test::WriteFile(Data("fbases.dat"), bases);

  const std::string longName(130, 'x');  // the length byte says 200: the record holds 120 of them
  Bytes listing;
  Append(listing, ListingRecord("readme.txt", 10));
  Append(listing, ListingRecord("README.TXT", 10));
  Append(listing, ListingRecord("", 0));
  Append(listing, ListingRecord("123456789", 9));
  Append(listing, ListingRecord("caf\xe9", 4));  // a byte outside a-z is not changed
  Append(listing, ListingRecord(longName.substr(0, 120), 200));
  Append(listing, Bytes(50, 0x05));  // trailing piece of a record: no key
  test::WriteFile(Data("files.dir"), listing);
  test::WriteFile(Data("empty.dir"), {});
  test::WriteFile(Data("nolist.dfx"), {1, 2, 3});  // no listing: this index stays as it is
  test::WriteFile(Data("stale.dir"), ListingRecord("new.zip", 7));
  test::WriteFile(Data("stale.dfx"), Bytes(80, 0xAB));
  test::WriteFile(Data("tail.dir"), ListingRecord("a", 1));

  auto run = test::RunCaptured(CreateFileListIndexes);
  EXPECT_TRUE(run.result);
  EXPECT_EQ(run.output, std::string(kLabel) + "DONE\n");

  const std::vector<uint64_t> expected = {
      Crc64OfText("README.TXT"), Crc64OfText("README.TXT"), 0xFFFFFFFFFFFFFFFFull,
      0xCAA717168609F281ull,     Crc64OfText("CAF\xe9"),    Crc64OfText(std::string(120, 'X')),
  };
  const Bytes files = test::ReadFile(Data("files.dfx"));
  EXPECT_EQ(files.size(), 8 * expected.size());
  EXPECT_EQ(Keys(files), expected);
  EXPECT_NE(Crc64OfText("CAF\xe9"), Crc64OfText("CAF\xc9"));

  EXPECT_TRUE(test::Exists(Data("empty.dfx")));
  EXPECT_TRUE(test::ReadFile(Data("empty.dfx")).empty());
  EXPECT_EQ(test::ReadFile(Data("nolist.dfx")), Bytes({1, 2, 3}));
  EXPECT_EQ(Keys(test::ReadFile(Data("stale.dfx"))), std::vector<uint64_t>{Crc64OfText("NEW.ZIP")});
  EXPECT_FALSE(test::Exists(Data("tail.dfx")));
  for (const auto& entry : std::filesystem::directory_iterator(dir / "data"))
    EXPECT_EQ(entry.path().string().find(".kvtmp"), std::string::npos) << entry.path();
}

TEST_F(FileListIndex, NoFileBaseListIsNothingToDo) {
  auto run = test::RunCaptured(CreateFileListIndexes);
  EXPECT_TRUE(run.result);
  EXPECT_FALSE(run.ioFailed);
  EXPECT_EQ(run.output, std::string(kLabel) + "DONE\n");
}

TEST_F(FileListIndex, IndexThatCannotBeWrittenStopsTheRung) {
  Bytes bases;
  Append(bases, FileBase("first"));
  Append(bases, FileBase("blocked"));
  test::WriteFile(Data("fbases.dat"), bases);
  test::WriteFile(Data("first.dir"), ListingRecord("a.zip", 5));
  test::WriteFile(Data("blocked.dir"), ListingRecord("b.zip", 5));
  test::WriteFile(Data("blocked.dfx"), {9, 9});
  // The index is written beside its target first; a directory in that place cannot be created as a file.
  std::filesystem::create_directories(StagedNameFor(Data("blocked.dfx")));

  auto run = test::RunCaptured(CreateFileListIndexes);
  EXPECT_FALSE(run.result);
  EXPECT_TRUE(run.ioFailed);
  EXPECT_EQ(run.output, std::string(kLabel) + "UNABLE TO CREATE BLOCKED.DFX\n");
  EXPECT_EQ(test::ReadFile(Data("blocked.dfx")), Bytes({9, 9}));
  EXPECT_FALSE(test::Exists(Data("first.dfx")));  // nothing of the rung is committed
}

TEST_F(FileListIndex, IndexWriteFailureIsNeverDone) {
  test::WriteFile(Data("fbases.dat"), FileBase("big"));
  Bytes listing;
  for (int i = 0; i < 100; ++i) Append(listing, ListingRecord("file.zip", 8));  // an index of 800 bytes
  test::WriteFile(Data("big.dir"), listing);
  test::WriteFile(Data("big.dfx"), {7});

  test::FaultFileSystem files;
  files.LimitFileSize(512);
  const test::Captured run = test::RunCapturedOn(files, CreateFileListIndexes);
  EXPECT_FALSE(run.result);
  EXPECT_TRUE(run.ioFailed);
  EXPECT_EQ(run.output, std::string(kLabel) + "UNABLE TO WRITE BIG.DFX\n");
  EXPECT_EQ(test::ReadFile(Data("big.dfx")), Bytes({7}));
  EXPECT_FALSE(test::Exists(StagedNameFor(Data("big.dfx"))));
}

}  // namespace
}  // namespace kelvor
