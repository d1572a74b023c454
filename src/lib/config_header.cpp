#include "lib/config_header.h"

#include "lib/bytes.h"

namespace kelvor {

std::string ConfigHeader::DataVersion() const { return GetStr(bytes.data() + kDataVersion, 8); }
std::string ConfigHeader::SystemPath() const { return GetStr(bytes.data() + kSystemPath, 80); }
std::string ConfigHeader::DataPath() const { return GetStr(bytes.data() + kDataPath, 80); }

void ConfigHeader::SetDataVersion(std::string_view revision) {
  size_t len = revision.size() < 8 ? revision.size() : 8;
  bytes[kDataVersion] = static_cast<uint8_t>(len);
  for (size_t i = 0; i < len; ++i) bytes[kDataVersion + 1 + i] = static_cast<uint8_t>(revision[i]);
}

std::string ConfigHeader::DataVersionBytes() const {
  return std::string(reinterpret_cast<const char*>(bytes.data() + kDataVersion), 9);
}

}  // namespace kelvor
