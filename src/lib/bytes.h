// Little-endian integers and length-prefixed texts inside fixed-size records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kelvor {

inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline int32_t GetI32(const uint8_t* p) { return static_cast<int32_t>(GetU32(p)); }
inline uint64_t GetU64(const uint8_t* p) {
  return static_cast<uint64_t>(GetU32(p)) | (static_cast<uint64_t>(GetU32(p + 4)) << 32);
}

inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutI32(uint8_t* p, int32_t v) { PutU32(p, static_cast<uint32_t>(v)); }
inline void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A Str[cap] field: one length byte, then cap character bytes. A length byte above the capacity is read as the
// capacity, so a damaged record never reads past its own field.
inline std::string GetStr(const uint8_t* field, size_t cap) {
  size_t len = field[0];
  if (len > cap) len = cap;
  return std::string(reinterpret_cast<const char*>(field + 1), len);
}

// Writes text into a Str[cap] field, cut to the capacity. Bytes behind the text are left as they are (new records
// start as zero bytes).
inline void PutStr(uint8_t* field, size_t cap, std::string_view text) {
  size_t len = text.size() < cap ? text.size() : cap;
  if (len > 255) len = 255;
  field[0] = static_cast<uint8_t>(len);
  if (len) std::memcpy(field + 1, text.data(), len);
}

}  // namespace kelvor
