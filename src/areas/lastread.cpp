// Lastread re-keying. A lastread record is 16 bytes; the int32 at offset 4 held the user's 1-based record number in
// users.dat and becomes the user's permanent number (the int32 at offset 0 of that 1536-byte user record), or -1
// when there is no such record. The other twelve bytes and any trailing piece shorter than a record stay as they
// are.
#include "areas/lastread.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "areas/base_files.h"
#include "areas/base_list.h"
#include "areas/base_records.h"
#include "lib/bytes.h"
#include "lib/console.h"
#include "lib/file_entries.h"
#include "lib/file_errors.h"
#include "lib/file_handles.h"
#include "lib/file_system.h"
#include "lib/paths.h"
#include "lib/record_io.h"
#include "lib/transaction.h"
#include "users/user_record.h"

namespace kelvor {
namespace {

constexpr size_t kLastreadSize = 16;
constexpr size_t kLastreadUser = 4;  // int32
constexpr uint16_t kOldUserSize = kUserRecordSize;
constexpr int32_t kUsersPerRead = 64;
constexpr size_t kRecordsPerBlock = 4096;  // 64 KiB
constexpr int32_t kNoUser = -1;

// The permanent numbers of users.dat, 4 bytes per user, read in one pass the first time a lastread record needs a
// lookup. Looking a number up here gives what opening users.dat, seeking to record n - 1 and reading it would give:
// a missing users.dat, n below 1 and n beyond the last whole record all give -1.
class PermanentNumbers {
 public:
  PermanentNumbers(FileSystem& files, std::string path) : files_(files), path_(std::move(path)) {}

  // Reads users.dat unless that was done already. False when users.dat exists but could not be opened (even after
  // the retries) or read to its end; failText() then names the failure.
  bool Load();
  std::string_view failText() const { return failText_; }

  // The numbers as loaded, to look up in a loop that writes bytes: held in its own locals, they need not be read
  // again from the vector after every byte written.
  class Table {
   public:
    Table(const int32_t* numbers, size_t count) : numbers_(numbers), count_(static_cast<int64_t>(count)) {}
    int32_t Lookup(int32_t n) const {
      const int64_t index = static_cast<int64_t>(n) - 1;  // 64-bit: no wrapped offset for a huge or negative n
      return index < 0 || index >= count_ ? kNoUser : numbers_[index];
    }

   private:
    const int32_t* numbers_;
    int64_t count_;
  };
  Table Numbers() const { return {numbers_.data(), numbers_.size()}; }

 private:
  bool ReadAll(FileHandle& users);

  FileSystem& files_;
  std::string path_;
  bool loaded_ = false;
  std::vector<int32_t> numbers_;
  std::string_view failText_;
};

bool PermanentNumbers::Load() {
  if (loaded_) return true;
  FileHandle users(files_, path_);
  if (!OpenFileRetry(users, kOldUserSize, kModeReadWriteShared)) {
    if (LastFileError == kFileNotFound) {
      loaded_ = true;  // no users: every lookup gives -1
      return true;
    }
    failText_ = "UNABLE TO OPEN USERS.DAT";
    return false;
  }
  bool ok = ReadAll(users);
  CloseFile(users);
  if (!ok) {
    numbers_.clear();
    failText_ = "UNABLE TO READ USERS.DAT";
    return false;
  }
  loaded_ = true;
  return true;
}

bool PermanentNumbers::ReadAll(FileHandle& users) {
  // Record indexes beyond the int32 range cannot be asked for.
  constexpr int64_t kMaxRecords = std::numeric_limits<int32_t>::max();
  const int64_t size = FileSizeBytes(users);
  if (size < 0) return false;
  const int64_t records = std::min<int64_t>(size / kOldUserSize, kMaxRecords);
  numbers_.reserve(static_cast<size_t>(records));
  std::vector<uint8_t> chunk(static_cast<size_t>(kUsersPerRead) * kOldUserSize);
  while (static_cast<int64_t>(numbers_.size()) < records) {
    // Each read starts on a record boundary, so a read cut short by an error never shifts the records after it.
    int32_t got = 0;
    if (!SeekRetry(users, static_cast<int32_t>(numbers_.size())) || !ReadRetry(users, chunk.data(), kUsersPerRead, got))
      return false;
    if (got == 0) return false;  // the file held more whole records than could be read
    for (int32_t i = 0; i < got && static_cast<int64_t>(numbers_.size()) < records; ++i)
      numbers_.push_back(GetI32(chunk.data() + static_cast<size_t>(i) * kOldUserSize));
  }
  return true;
}

using FileIdentity = std::pair<uint64_t, uint64_t>;  // device, inode

class LastreadConversion {
 public:
  explicit LastreadConversion(Run& run) : run_(run), users_(run.files, run.DataPath() + "users.dat") {}

  // Re-keys one base's lastread file. False after printing an error and marking the rung failed.
  bool RekeyFile(const std::string& name);

 private:
  Run& run_;
  PermanentNumbers users_;
  // A block of records at a time, re-keyed where it was read.
  ScratchBytes block_{kLastreadSize * kRecordsPerBlock};
  // Files already re-keyed: two bases sharing one lastread file must not re-key it twice, which would take
  // permanent numbers for record numbers.
  std::set<FileIdentity> done_;
};

bool LastreadConversion::RekeyFile(const std::string& name) {
  InputFile in(run_.files);
  // Most often the base has no lastread file: skipped silently. One that is there but cannot be opened would keep
  // its record numbers under the new stamp, which takes them for permanent numbers.
  if (const uint16_t code = in.Open(name, true); code != kFileOk)
    return !OpenFailedOnAFile(run_.files, name, code) || run_.IoFailure("UNABLE TO OPEN " + name);
  const FileIdentity id{in.Status().device, in.Status().inode};
  if (done_.count(id)) return true;
  if (in.Size() < static_cast<int64_t>(kLastreadSize)) return true;  // no whole record: nothing changes

  if (!users_.Load()) return run_.IoFailure(users_.failText());

  OutputFile out(run_.transaction);
  if (out.Create(name) != kFileOk) return run_.IoFailure("UNABLE TO WRITE " + name);
  // Only the last read of the file comes back short, so only the last block can end in a piece shorter than a
  // record, which is written back as it was.
  ScratchBytes& block = block_;
  const PermanentNumbers::Table numbers = users_.Numbers();
  bool written = true;
  for (;;) {
    const size_t got = in.Read(block.data(), block.size());
    uint8_t* const records = block.data();
    for (size_t at = 0; at + kLastreadSize <= got; at += kLastreadSize)
      PutI32(records + at + kLastreadUser, numbers.Lookup(GetI32(records + at + kLastreadUser)));
    if (got > 0 && !out.Write(block.data(), got)) {
      written = false;
      break;
    }
    if (got < block.size()) break;
  }
  if (in.Error() != kFileOk) {
    out.Abandon();
    return run_.IoFailure("UNABLE TO READ " + name);
  }
  if (!written || out.Finish() != kFileOk) {
    out.Abandon();
    return run_.IoFailure("UNABLE TO WRITE " + name);
  }
  done_.insert(id);
  return true;
}

}  // namespace

Outcome ConvertLastreadPointers(Run& run) {
  run.console.Print("Updating Lastread pointers: 1.10 -> 1.12 : ");
  BaseList bases(run.files, run.DataPath(), BaseKind::kMessage, "1.10 A11");
  const uint16_t code = bases.Open();
  if (code == kFileNotFound) {  // no message bases, no lastread files
    run.console.PrintLine("DONE");
    return Outcome::Success();
  }
  if (code != kFileOk) {
    run.IoFailure("UNABLE TO OPEN MBASES.DAT");
    return Outcome::Failure();
  }
  LastreadConversion conversion(run);
  BaseFiles base;
  while (bases.Next(base)) {
    if (!base.usable) {
      RefuseBaseFileName(run, "message base", base.name, base.stem);
      return Outcome::Failure();
    }
    if (!conversion.RekeyFile(CutFileName(base.stem + ".jlr"))) return Outcome::Failure();
  }
  if (bases.ReadFailed()) {
    run.IoFailure("UNABLE TO READ MBASES.DAT");
    return Outcome::Failure();
  }
  run.console.PrintLine("DONE");
  return Outcome::Success();
}

void PlanLastreadPointers(Planner& planner) {
  const std::string data = planner.DataPath();
  // A list that is there but is no regular file cannot be opened: the rung stops.
  if (!planner.Reads(data + kMessageBaseFileName, Access::kRead, IfNot::kSkipped, {}, IfNot::kEndsRun)) return;
  BaseList bases(planner.Files(), data, BaseKind::kMessage, planner.StartRevision());
  if (bases.Open() != kFileOk) return;
  bool usersRead = false;
  for (BaseFiles base; bases.Next(base);) {
    if (!base.usable) return PlanRefusedBase(planner, "message base", base.name, base.stem);
    const std::string name = CutFileName(base.stem + ".jlr");
    if (!planner.Reads(name, Access::kReadWrite)) continue;
    const int64_t size = planner.SizeOf(name);
    if (size < static_cast<int64_t>(kLastreadSize)) continue;
    if (!usersRead) {
      usersRead = true;
      planner.Reads(data + "users.dat", Access::kReadWrite, IfNot::kSkipped, {}, IfNot::kEndsRun);
    }
    planner.WritesRecords(name, size / static_cast<int64_t>(kLastreadSize), size);
  }
}

}  // namespace kelvor
