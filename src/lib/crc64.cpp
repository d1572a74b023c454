#include "lib/crc64.h"

namespace kelvor {

uint64_t Crc64Update(const uint8_t* data, uint32_t length, uint64_t crc) {
  if (data == nullptr) return kCrc64Initial;
  const auto& t = Crc64Tables;
  // Eight bytes per pass, read little-endian so the first byte meets the low bits as in the byte rule.
  while (length >= 8) {
    uint64_t word = 0;
    for (int i = 7; i >= 0; --i) word = (word << 8) | data[i];
    crc ^= word;
    crc = t[7][crc & 0xFF] ^ t[6][(crc >> 8) & 0xFF] ^ t[5][(crc >> 16) & 0xFF] ^ t[4][(crc >> 24) & 0xFF] ^
          t[3][(crc >> 32) & 0xFF] ^ t[2][(crc >> 40) & 0xFF] ^ t[1][(crc >> 48) & 0xFF] ^ t[0][crc >> 56];
    data += 8;
    length -= 8;
  }
  while (length-- > 0) crc = t[0][(crc ^ *data++) & 0xFF] ^ (crc >> 8);
  return crc;
}

uint64_t Crc64OfText(std::string_view text) {
  return Crc64Update(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()), kCrc64Initial);
}

}  // namespace kelvor
