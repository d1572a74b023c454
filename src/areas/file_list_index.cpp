#include "areas/file_list_index.h"

#include "areas/base_files.h"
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

// The pre-1.12 file base record; only the base name of its files is used here.
constexpr int32_t kFileBaseRecordSize = OldFileBase::kSize;
constexpr size_t kFileBaseNameField = OldFileBase::kFileName;

// A listing record: the file's name (length byte, then its characters) at the front of 121 bytes.
constexpr int32_t kListingRecordSize = 121;
constexpr size_t kMaxListingName = kListingRecordSize - 1;
constexpr int32_t kKeySize = 8;

constexpr int32_t kFileBaseBuffer = 8192;
constexpr int32_t kListingBuffer = 16384;
constexpr int32_t kIndexBuffer = 4096;

// The key of one listing record. A length byte above 120 would reach past the record: the name is then the 120
// characters the record holds.
uint64_t ListingKey(const uint8_t* record) {
  const size_t length = std::min<size_t>(record[0], kMaxListingName);
  // The name upper-cased (as UpperCaseText does) in place of a string of its own: 400,000 names on a large board.
  uint8_t name[kMaxListingName];
  for (size_t i = 0; i < length; ++i)
    name[i] = static_cast<uint8_t>(UpperCaseChar(static_cast<char>(record[1 + i])));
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
  TFileBufferLE bases(run.files, kFileBaseBuffer);
  // Without fbases.dat there is nothing to index; one that is there but cannot be opened leaves every base
  // without its index.
  const std::string basesName = data + "fbases.dat";
  if (bases.Open(basesName, kFileBaseRecordSize, kBufferOpenExisting, kModeReadWriteShared, 0)) {
    BaseFileNames names(run.files, data);
    uint8_t base[kFileBaseRecordSize];
    // A trailing piece shorter than a record is not a file base.
    while (!bases.Eof() && bases.ReadRecord(base)) {
      const std::string fileName = GetStr(base + kFileBaseNameField, 40);
      if (!names.Usable(fileName, data + fileName, data)) {
        RefuseBaseFileName(run, "file base", GetStr(base + OldFileBase::kName, OldFileBase::kNameCap), data + fileName);
        return Outcome::Failure();
      }
      if (!IndexListing(run, data + fileName, fileName)) return Outcome::Failure();
    }
    if (bases.ReadFailed()) {
      run.IoFailure("UNABLE TO READ FBASES.DAT");
      return Outcome::Failure();
    }
  } else if (OpenFailedOnAFile(run.files, basesName, static_cast<uint16_t>(LastFileError))) {
    run.IoFailure("UNABLE TO OPEN FBASES.DAT");
    return Outcome::Failure();
  }
  run.console.PrintLine("DONE");
  return Outcome::Success();
}

}  // namespace kelvor
