// Shared checks for the record file conversions of users, events and servers: building and comparing records from
// a layout table, provoking read and write failures, and the cases every such conversion must pass (missing,
// unopenable, uncreatable, unreadable and unwritable files, empty files, a trailing partial record).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "fault_file_system.h"
#include "test_support.h"

namespace kelvor::test {

// One row of a layout as the tests read it: where a new field comes from. newCap 0 = raw bytes.
struct Origin {
  uint32_t to;
  uint32_t from;
  uint32_t size;  // raw: byte count; text: old capacity
  uint32_t newCap = 0;
};
inline Origin RawFrom(uint32_t to, uint32_t from, uint32_t size) { return {to, from, size, 0}; }
inline Origin TextFrom(uint32_t to, uint32_t newCap, uint32_t from, uint32_t oldCap) {
  return {to, from, oldCap, newCap};
}

// Old record of distinct non-zero bytes (the offset modulo 251, plus one), so a field taken from the wrong offset
// shows. Every old text's length byte is set to textLength.
inline Bytes PatternRecord(size_t size, const std::vector<Origin>& layout, uint8_t textLength) {
  Bytes rec(size);
  for (size_t i = 0; i < size; ++i) rec[i] = static_cast<uint8_t>(i % 251 + 1);
  for (const Origin& o : layout)
    if (o.newCap) rec[o.from] = textLength;
  return rec;
}

// The new record the layout describes: zero apart from its fields; texts carry their content only, cut to the
// smaller capacity.
inline Bytes ExpectedRecord(size_t size, const std::vector<Origin>& layout, const Bytes& oldRec) {
  Bytes rec(size, 0);
  for (const Origin& o : layout) {
    if (!o.newCap) {
      std::copy_n(oldRec.begin() + o.from, o.size, rec.begin() + o.to);
      continue;
    }
    uint8_t len = std::min<uint32_t>({oldRec[o.from], o.size, o.newCap});
    rec[o.to] = len;
    std::copy_n(oldRec.begin() + o.from + 1, len, rec.begin() + o.to + 1);
  }
  return rec;
}

// Empty when equal, else the first differing offsets with both values.
inline std::string Differences(const Bytes& got, const Bytes& want) {
  std::ostringstream out;
  if (got.size() != want.size()) out << "size " << got.size() << " != " << want.size() << "; ";
  int shown = 0;
  for (size_t i = 0; i < std::min(got.size(), want.size()) && shown < 12; ++i)
    if (got[i] != want[i]) {
      out << "[" << i << "] " << int(got[i]) << " != " << int(want[i]) << "; ";
      ++shown;
    }
  return out.str();
}

inline Bytes Concat(const std::vector<Bytes>& records) {
  Bytes all;
  for (const Bytes& r : records) all.insert(all.end(), r.begin(), r.end());
  return all;
}
inline Bytes RecordAt(const Bytes& file, size_t index, size_t size) {
  return Bytes(file.begin() + index * size, file.begin() + (index + 1) * size);
}

// A regular file whose every read fails with an I/O error: the process's own memory image at address 0.
inline void MakeUnreadable(const std::string& path) { std::filesystem::create_symlink("/proc/self/mem", path); }

// A record file conversion as the tests see it.
struct ConversionCase {
  const char* name;
  Outcome (*run)(kelvor::Run&);
  std::string label;
  std::string oldName, newName;
  size_t oldSize, newSize;
  std::string notFoundText, openFailText, createFailText, readFailText, writeFailText;
};

// The failure paths: each prints its text on the conversion's line and returns its result; nothing replaces the
// old file.
inline void ExpectFailurePaths(const ConversionCase& c) {
  SCOPED_TRACE(c.name);
  enum Setup { kMissing, kOldIsDirectory, kNewIsDirectory, kUnreadable, kLastWriteFails, kMidFileWriteFails };
  struct FailureCase {
    Setup setup;
    std::string text;
    bool result;
    bool ioFailure;
  };
  const FailureCase cases[] = {
      {kMissing, c.notFoundText, true, false},
      {kOldIsDirectory, c.openFailText, false, false},
      {kNewIsDirectory, c.createFailText, false, true},
      {kUnreadable, c.readFailText, false, true},
      {kLastWriteFails, c.writeFailText, false, true},     // the short write is in the final buffer
      {kMidFileWriteFails, c.writeFailText, false, true},  // a buffer well before the end fails
  };
  for (const FailureCase& f : cases) {
    SCOPED_TRACE(f.setup);
    TempDir dir;
    SetHeader(dir.Path(), dir / "data/");
    const std::string oldPath = dir / ("data/" + c.oldName), newPath = dir / ("data/" + c.newName);
    std::filesystem::create_directories(dir / "data");
    // Enough records that the new file spans two output buffers of 64 KiB.
    const size_t records = f.setup == kMidFileWriteFails ? 65536 / c.newSize + 2 : 2;
    Bytes old(records * c.oldSize, 0);
    if (f.setup == kOldIsDirectory)
      std::filesystem::create_directories(oldPath);
    else if (f.setup == kUnreadable)
      MakeUnreadable(oldPath);
    else if (f.setup != kMissing)
      WriteFile(oldPath, old);
    if (f.setup == kNewIsDirectory) std::filesystem::create_directories(newPath);

    FaultFileSystem files;
    if (f.setup == kLastWriteFails || f.setup == kMidFileWriteFails)
      files.LimitFileSize(f.setup == kLastWriteFails ? 100 : 4096);
    const Captured got = RunCapturedOn(files, c.run);
    EXPECT_EQ(got.output, c.label + f.text + "\n");
    EXPECT_EQ(got.result, f.result);
    EXPECT_EQ(got.ioFailed, f.ioFailure);
    if (f.setup != kNewIsDirectory) {
      EXPECT_FALSE(Exists(newPath));
    }
    if (f.setup == kMissing) {
      EXPECT_FALSE(Exists(oldPath));
    }
    if (f.setup == kNewIsDirectory || f.setup == kLastWriteFails || f.setup == kMidFileWriteFails) {
      EXPECT_EQ(ReadFile(oldPath), old);
    }
  }
}

// Only whole records are converted, an empty file included, and the new file replaces the old one at commit.
inline void ExpectWholeRecordsOnly(const ConversionCase& c) {
  SCOPED_TRACE(c.name);
  for (size_t records : {size_t{0}, size_t{3}}) {
    for (size_t tail : {size_t{0}, c.oldSize - 1}) {
      TempDir dir;
      SetHeader(dir.Path(), dir.Path());
      WriteFile(dir / c.oldName, Bytes(records * c.oldSize + tail, 0x41));
      Captured got = RunCaptured(c.run);
      EXPECT_EQ(got.output, c.label + "Success\n");
      EXPECT_TRUE(got.result);
      EXPECT_EQ(ReadFile(dir / c.oldName).size(), records * c.newSize) << records << " records + " << tail;
      EXPECT_FALSE(Exists(dir / c.newName));
    }
  }
}

// Converts the records of one old file and returns the new file's content (after the commit swapped it in).
inline Bytes ConvertFile(Outcome (*run)(kelvor::Run&), const std::string& oldName, const Bytes& oldContent,
                         const std::string& systemPath = "/bbs/") {
  TempDir dir;
  SetHeader(systemPath, dir.Path());
  WriteFile(dir / oldName, oldContent);
  Captured got = RunCaptured(run);
  EXPECT_TRUE(got.result) << got.output;
  return ReadFile(dir / oldName);
}

}  // namespace kelvor::test
