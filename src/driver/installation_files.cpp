#include "driver/installation_files.h"

#include <cstdint>
#include <vector>

#include "areas/base_records.h"
#include "lib/bytes.h"
#include "lib/file_layer.h"
#include "lib/record_io.h"

namespace kelvor {
namespace {

constexpr size_t kFileNameCap = 40;
constexpr size_t kPathCap = 80;

// Every whole record of `path`; `stemOf` gives the stem of one (empty: no files of its own).
template <typename StemOf>
bool ReadStems(FileSystem& files, const std::string& path, size_t recordSize, StemOf stemOf,
               std::vector<std::string>& stems) {
  InputFile list(files);
  const uint16_t code = list.Open(path);
  if (code != kFileOk) return !OpenFailedOnAFile(files, path, code);
  std::vector<uint8_t> record(recordSize);
  while (list.ReadRecord(record.data(), record.size()))
    if (std::string stem = stemOf(record.data()); !stem.empty()) stems.push_back(CutFileName(stem));
  return list.Error() == kFileOk;
}

}  // namespace

bool OldBaseLayout(const std::string& revision) {
  for (const char* old : {"1.10 A11", "1.12 A3", "1.12 A19", "1.12 A37"})
    if (revision == old) return true;
  return false;
}

bool MessageBaseStems(FileSystem& files, const std::string& dataPath, const std::string& revision,
                      std::vector<std::string>& stems) {
  const bool old = OldBaseLayout(revision);
  const size_t nameAt = old ? OldMessageBase::kFileName : A39MessageBase::kFileName;
  const size_t pathAt = old ? OldMessageBase::kPath : A39MessageBase::kPath;
  return ReadStems(
      files, dataPath + kMessageBaseFileName, old ? OldMessageBase::kSize : A39MessageBase::kSize,
      [&](const uint8_t* b) {
        const std::string fileName = GetStr(b + nameAt, kFileNameCap);
        return NamesFilesInItsDirectory(fileName) ? GetStr(b + pathAt, kPathCap) + fileName : std::string();
      },
      stems);
}

bool FileBaseStems(FileSystem& files, const std::string& dataPath, const std::string& revision,
                   std::vector<std::string>& stems) {
  const bool old = OldBaseLayout(revision);
  const size_t nameAt = old ? OldFileBase::kFileName : A39FileBase::kFileName;
  return ReadStems(
      files, dataPath + kFileBaseFileName, old ? OldFileBase::kSize : A39FileBase::kSize,
      [&](const uint8_t* b) {
        const std::string fileName = GetStr(b + nameAt, kFileNameCap);
        return NamesFilesInItsDirectory(fileName) ? dataPath + fileName : std::string();
      },
      stems);
}

}  // namespace kelvor
