// Little-endian integers and length-prefixed texts inside fixed-size records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace kelvor {

// A block of bytes for a buffer every byte of which is written before it is read: unlike a vector's, they are not
// zeroed first, which for a file's buffer would cost as much as filling it.
class ScratchBytes {
 public:
  explicit ScratchBytes(size_t size) : bytes_(std::make_unique_for_overwrite<uint8_t[]>(size)), size_(size) {}
  uint8_t* data() { return bytes_.get(); }
  const uint8_t* data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  uint8_t& operator[](size_t at) { return bytes_[at]; }
  uint8_t operator[](size_t at) const { return bytes_[at]; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_;
};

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
// Each byte by its own statement, which the compiler merges into one store (a loop it keeps as a loop).
inline void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline void PutI32(uint8_t* p, int32_t v) { PutU32(p, static_cast<uint32_t>(v)); }
inline void PutU64(uint8_t* p, uint64_t v) {
  PutU32(p, static_cast<uint32_t>(v));
  PutU32(p + 4, static_cast<uint32_t>(v >> 32));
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

// Growing byte strings (the journal, the undo manifest): little-endian integers and blobs (a 4-byte length, then
// that many bytes).
inline void AppendU32(std::string& out, uint32_t v) {
  uint8_t b[4];
  PutU32(b, v);
  out.append(reinterpret_cast<const char*>(b), 4);
}
inline void AppendU64(std::string& out, uint64_t v) {
  uint8_t b[8];
  PutU64(b, v);
  out.append(reinterpret_cast<const char*>(b), 8);
}
inline void AppendBlob(std::string& out, const std::string& s) {
  AppendU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}
// False when `in` ends before the value; `at` moves past it.
inline bool TakeU32(const std::string& in, size_t& at, uint32_t& v) {
  if (in.size() < at || in.size() - at < 4) return false;
  v = GetU32(reinterpret_cast<const uint8_t*>(in.data() + at));
  at += 4;
  return true;
}
inline bool TakeU64(const std::string& in, size_t& at, uint64_t& v) {
  if (in.size() < at || in.size() - at < 8) return false;
  v = GetU64(reinterpret_cast<const uint8_t*>(in.data() + at));
  at += 8;
  return true;
}
inline bool TakeBlob(const std::string& in, size_t& at, std::string& s) {
  uint32_t len = 0;
  if (!TakeU32(in, at, len) || in.size() - at < len) return false;
  s.assign(in, at, len);
  at += len;
  return true;
}

}  // namespace kelvor
