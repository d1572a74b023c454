#include "areas/file_list_index.h"

#include "areas/base_files.h"
#include "areas/base_list.h"
#include "areas/base_records.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/bytes.h"
#include "lib/console.h"
#include "lib/crc64.h"
#include "lib/file_buffer.h"
#include "lib/file_entries.h"
#include "lib/file_errors.h"
#include "lib/file_handles.h"
#include "lib/file_owner.h"
#include "lib/paths.h"
#include "lib/text.h"
#include "lib/transaction.h"

namespace kelvor {
namespace {

// A listing record: the file's name (length byte, then its characters) at the front of 121 bytes.
constexpr int32_t kListingRecordSize = 121;
constexpr size_t kMaxListingName = kListingRecordSize - 1;
constexpr int32_t kKeySize = 8;

// A listing is read and its index written a few calls at a time: a read or write that fails anywhere fails the
// whole base the same way, so the size of a buffer changes only how many calls a base takes.
constexpr int32_t kFileBaseBuffer = 8192;
constexpr int32_t kListingBuffer = 256 << 10;
constexpr int32_t kIndexBuffer = 64 << 10;

// The key of one listing record. A length byte above 120 would reach past the record: the name is then the 120
// characters the record holds.
uint64_t ListingKey(const uint8_t* record) {
  const size_t length = std::min<size_t>(record[0], kMaxListingName);
  // The name upper-cased (as UpperCaseText does) in place of a string of its own: 400,000 names on a large board.
  uint8_t name[kMaxListingName];
  for (size_t i = 0; i < length; ++i) name[i] = static_cast<uint8_t>(UpperCaseChar(static_cast<char>(record[1 + i])));
  return Crc64Update(name, static_cast<uint32_t>(length), kCrc64Initial);
}

// Builds base + ".dfx" from base + ".dir" beside the target and stages it to replace the target at the rung's
// commit. A base without a listing keeps whatever index it has; a listing that is there but cannot be opened stops
// the rung (the stamp would leave its base without the index of its files).
bool IndexListing(Run& run, const std::string& base, const std::string& fileName) {
  const std::string indexName = CutFileName(base + ".dfx");
  const std::string listingName = CutFileName(base + ".dir");
  const std::string shownName = UpperCaseText(fileName);
  TFileBufferLE listing(run.files, kListingBuffer);
  if (!listing.Open(listingName, kListingRecordSize, kBufferOpenExisting, kModeReadWriteShared, 0))
    return !OpenFailedOnAFile(run.files, listingName, static_cast<uint16_t>(LastFileError)) ||
           run.IoFailure("UNABLE TO OPEN " + shownName + ".DIR");
  const std::string staged = StagedNameFor(indexName);
  TFileBufferLE index(run.files, kIndexBuffer);
  // A directory where the index belongs cannot be replaced at the commit.
  if (!CanReplaceOrErase(run.files, indexName)) return run.IoFailure("UNABLE TO CREATE " + shownName + ".DFX");
  run.transaction.ClaimStagedName(staged);
  // The new index belongs to whoever owns the one it replaces, or else its directory.
  const NewFileOwner owner = OwnerForNewFile(run.files, indexName);
  if (!index.Open(staged, kKeySize, kBufferCreateTruncate, kModeReadWriteShared, 0))
    return run.IoFailure("UNABLE TO CREATE " + shownName + ".DFX");
  GiveOwner(run.files, index.Descriptor(), owner);

  uint8_t record[kListingRecordSize];
  uint8_t key[kKeySize];
  // Every whole listing record gets its key; a trailing piece shorter than a record is not a record.
  while (!listing.Eof() && listing.ReadRecord(record)) {
    PutU64(key, ListingKey(record));
    index.WriteRecord(key);
  }
  index.Close();
  if (listing.ReadFailed() || index.WriteFailed()) {
    EraseFile(run.files, staged);
    return run.IoFailure(listing.ReadFailed() ? "UNABLE TO READ " + shownName + ".DIR"
                                              : "UNABLE TO WRITE " + shownName + ".DFX");
  }
  run.transaction.Replace(staged, indexName, true);  // found replaceable before the index was made
  return true;
}

}  // namespace

Outcome CreateFileListIndexes(Run& run) {
  run.console.Print("Creating filebase list indexes           : ");
  const std::string data = run.DataPath();
  BaseList bases(run.files, data, BaseKind::kFile, "1.10 A11", kFileBaseBuffer);
  // Without fbases.dat there is nothing to index; one that is there but cannot be opened leaves every base
  // without its index.
  if (const uint16_t code = bases.Open(true); code == kFileOk) {
    BaseFiles base;
    while (bases.Next(base)) {
      if (!base.usable) {
        RefuseBaseFileName(run, "file base", base.name, base.stem);
        return Outcome::Failure();
      }
      if (!IndexListing(run, base.stem, base.fileName)) return Outcome::Failure();
    }
    if (bases.ReadFailed()) {
      run.IoFailure("UNABLE TO READ FBASES.DAT");
      return Outcome::Failure();
    }
  } else if (!bases.Missing(code)) {
    run.IoFailure("UNABLE TO OPEN FBASES.DAT");
    return Outcome::Failure();
  }
  run.console.PrintLine("DONE");
  return Outcome::Success();
}

void PlanFileListIndexes(Planner& planner) {
  const std::string data = planner.DataPath();
  if (!planner.Reads(data + "fbases.dat", Access::kReadWrite)) return;
  BaseList bases(planner.Files(), data, BaseKind::kFile, planner.StartRevision());
  if (bases.Open() != kFileOk) return;
  for (BaseFiles base; bases.Next(base);) {
    if (!base.usable) return PlanRefusedBase(planner, "file base", base.name, base.stem);
    const std::string listing = CutFileName(base.stem + ".dir");
    if (!planner.Reads(listing, Access::kReadWrite)) continue;
    const int64_t records = planner.SizeOf(listing) / static_cast<int64_t>(kListingRecordSize);
    planner.WritesRecords(CutFileName(base.stem + ".dfx"), records, records * static_cast<int64_t>(kKeySize));
  }
}

}  // namespace kelvor
