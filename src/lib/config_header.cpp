/*
 * Keeps the header as raw bytes and decodes its text fields on request, so bytes no accessor
 * covers stay as they were read. ReadConfigHeader fills those bytes and reports an open failure, a
 * read error and a short file as separate results.
 */
#include "lib/config_header.h"

#include "lib/file_errors.h"
#include "lib/record_io.h"

#include "lib/bytes.h"

namespace kelvor {

std::string ConfigHeader::DataVersion() const { return GetStr(bytes.data() + kDataVersion, 8); }
std::string ConfigHeader::SystemPath() const { return GetStr(bytes.data() + kSystemPath, 80); }
std::string ConfigHeader::DataPath() const { return GetStr(bytes.data() + kDataPath, 80); }

// Setting "1.2" over "1.10b" stores length 3 and leaves "0b" behind it: DataVersion gives "1.2",
// DataVersionBytes still shows the tail.
void ConfigHeader::SetDataVersion(std::string_view revision) {
  size_t len = revision.size() < 8 ? revision.size() : 8;
  bytes[kDataVersion] = static_cast<uint8_t>(len);
  for (size_t i = 0; i < len; ++i) bytes[kDataVersion + 1 + i] = static_cast<uint8_t>(revision[i]);
}

std::string ConfigHeader::DataVersionBytes() const {
  return std::string(reinterpret_cast<const char*>(bytes.data() + kDataVersion), 9);
}

HeaderRead ReadConfigHeader(FileSystem& files, bool readWrite, ConfigHeader& header) {
  HeaderRead read;
  InputFile config(files, ConfigHeader::kSize);
  if (read.code = config.Open(kConfigFileName, readWrite); read.code != kFileOk) {
    read.result = HeaderRead::Result::kOpenFailed;
    return read;
  }
  // Clearing first leaves zeros, not older contents, behind a short read.
  header.bytes.fill(0);
  read.got = config.Read(header.bytes.data(), header.bytes.size());
  if (config.Error() != kFileOk)
    read.result = HeaderRead::Result::kReadFailed;
  else if (read.got < ConfigHeader::kSize)
    read.result = HeaderRead::Result::kTooShort;
  return read;
}

}  // namespace kelvor
