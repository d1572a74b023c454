// The configuration header: the first 341 bytes of kelvor.dat, read once at start-up and kept for the whole run.
// The driver owns it; conversions take the installation's directories from it through their Run, and only the
// driver changes it (DataVersion, at stamps).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvor {

struct ConfigHeader {
  static constexpr size_t kSize = 341;
  static constexpr size_t kDataVersion = 0;  // Str[8]
  static constexpr size_t kSystemPath = 17;  // Str[80]
  static constexpr size_t kDataPath = 98;    // Str[80]

  std::array<uint8_t, kSize> bytes{};

  std::string DataVersion() const;
  std::string SystemPath() const;
  std::string DataPath() const;
  // Sets DataVersion the way a stamp does: the length byte and the first characters change, character positions
  // beyond the new length keep what they held.
  void SetDataVersion(std::string_view revision);
  // The 9 bytes of DataVersion as they stand in memory.
  std::string DataVersionBytes() const;
};

// The configuration file, in the current directory.
inline constexpr const char* kConfigFileName = "kelvor.dat";

class FileSystem;

// Reads the header from kelvor.dat, once at start-up, for the run and for the check. readWrite: opened for reading
// and writing, as a run opens it (for reading only on a read-only file system). Failures are noted (file_failure.h).
struct HeaderRead {
  enum class Result : uint8_t { kOk, kOpenFailed, kReadFailed, kTooShort };
  Result result = Result::kOk;
  uint16_t code = 0;  // kOpenFailed: the file error code of the open
  size_t got = 0;     // the bytes read
};
HeaderRead ReadConfigHeader(FileSystem& files, bool readWrite, ConfigHeader& header);

}  // namespace kelvor
