// Reflected CRC-64 with the Jones polynomial, begun with all ones and with no final exclusive-or. The file list
// index keys each (upper-cased) file name by it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kelvor {

constexpr uint64_t kCrc64Polynomial = 0x95AC9329AC4BC9B5ull;  // reflected form
constexpr uint64_t kCrc64Initial = 0xFFFFFFFFFFFFFFFFull;

// Tables for eight bytes per pass: Crc64Tables[0] is the classic byte table; Crc64Tables[k][i] is the effect of
// byte i followed by k zero bytes.
using Crc64Table = std::array<uint64_t, 256>;
constexpr std::array<Crc64Table, 8> MakeCrc64Tables() {
  std::array<Crc64Table, 8> tables{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint64_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ kCrc64Polynomial : crc >> 1;
    tables[0][i] = crc;
  }
  for (size_t k = 1; k < 8; ++k)
    for (size_t i = 0; i < 256; ++i) tables[k][i] = (tables[k - 1][i] >> 8) ^ tables[0][tables[k - 1][i] & 0xFF];
  return tables;
}
inline constexpr std::array<Crc64Table, 8> Crc64Tables = MakeCrc64Tables();

// The checksum after running length bytes through crc. Absent data gives all ones whatever crc is.
uint64_t Crc64Update(const uint8_t* data, uint32_t length, uint64_t crc);

// The checksum of the text's characters, begun with all ones.
uint64_t Crc64OfText(std::string_view text);

}  // namespace kelvor
