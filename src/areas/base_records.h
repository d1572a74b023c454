// The message base and file base record files (mbases.dat, fbases.dat) in their layouts before and from 1.12 A39.
// The conversions of rung 1.12 A37 rewrite them (message_base_record.h, file_base_record.h); those of the earlier
// rungs (lastread pointers, list indexes, scan settings) read the old layouts through the offsets below.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelvor {

inline constexpr const char* kMessageBaseFileName = "mbases.dat";

inline constexpr const char* kFileBaseFileName = "fbases.dat";

// Message base record of the revisions up to 1.12 A37.
struct OldMessageBase {
  static constexpr size_t kSize = 640;
  static constexpr size_t kName = 0;  // Str[40]: the base's name
  static constexpr size_t kNameCap = 40;
  static constexpr size_t kFileName = 116;  // Str[40]: base name of the lastread (.jlr) and scan (.scn) files
  static constexpr size_t kFileNameCap = 40;
  static constexpr size_t kPath = 157;  // Str[80]: their directory, with its trailing separator
  static constexpr size_t kPathCap = 80;
  static constexpr size_t kScanDefault1 = 485;  // uint8; 2 forces the setting
  static constexpr size_t kScanDefault2 = 486;  // uint8; 2 forces the setting
};

// Message base record of 1.12 A39.
struct A39MessageBase {
  static constexpr size_t kSize = 768;
  static constexpr size_t kName = 2;  // Str[60]
  static constexpr size_t kNameCap = 60;
  static constexpr size_t kFileName = 138;
  static constexpr size_t kPath = 179;
  static constexpr size_t kScanDefault1 = 506;
  static constexpr size_t kScanDefault2 = 507;
};

// File base record of the revisions up to 1.12 A37.
struct OldFileBase {
  static constexpr size_t kSize = 495;
  static constexpr size_t kName = 2;  // Str[40]: the base's name
  static constexpr size_t kNameCap = 40;
  static constexpr size_t kFileName = 104;     // Str[40]: base name of the listing (.dir), index (.dfx) and scan file,
  static constexpr size_t kFileNameCap = 40;   // all in the data directory
  static constexpr size_t kScanDefault = 454;  // uint8
};

// File base record of 1.12 A39.
struct A39FileBase {
  static constexpr size_t kSize = 640;
  static constexpr size_t kName = 2;  // Str[60]
  static constexpr size_t kNameCap = 60;
  static constexpr size_t kFileName = 124;
  static constexpr size_t kScanDefault = 505;
};

}  // namespace kelvor
