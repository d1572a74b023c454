#include "lib/crc64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kelvor {
namespace {

// The byte-at-a-time rule the sliced loop must agree with.
uint64_t BytewiseCrc64(const uint8_t* data, size_t length, uint64_t crc) {
  for (size_t i = 0; i < length; ++i) crc = Crc64Tables[0][(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

TEST(Crc64, TableEntries) {
  static_assert(Crc64Tables[0][0] == 0);
  static_assert(Crc64Tables[0][1] == 0x7AD870C830358979ull);
  static_assert(Crc64Tables[0][128] == 0x95AC9329AC4BC9B5ull);
  static_assert(Crc64Tables[0][255] == 0x29B7D047EFEC8728ull);
  SUCCEED();
}

TEST(Crc64, CheckValues) {
  EXPECT_EQ(Crc64OfText(""), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(Crc64OfText("123456789"), 0xCAA717168609F281ull);
  // With an initial value of 0 the same polynomial gives the catalogued check value of that variant.
  const std::string check = "123456789";
  EXPECT_EQ(Crc64Update(reinterpret_cast<const uint8_t*>(check.data()), 9, 0), 0xE9C6D914C4B8D9CAull);
  EXPECT_NE(Crc64OfText("readme.txt"), Crc64OfText("README.TXT"));
}

TEST(Crc64, AbsentOrEmptyData) {
  const uint8_t byte = 0;
  EXPECT_EQ(Crc64Update(&byte, 0, 0x1234), 0x1234u);
  EXPECT_EQ(Crc64Update(nullptr, 0, 0x1234), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(Crc64Update(nullptr, 5, 0), 0xFFFFFFFFFFFFFFFFull);
}

TEST(Crc64, SlicedLoopMatchesByteRule) {
  std::mt19937 rng(12345);
  std::vector<uint8_t> data(300);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (size_t offset = 0; offset < 8; ++offset)
    for (size_t length = 0; length + offset <= 80; ++length) {
      const uint64_t seed = (static_cast<uint64_t>(rng()) << 32) | rng();
      ASSERT_EQ(Crc64Update(data.data() + offset, static_cast<uint32_t>(length), seed),
                BytewiseCrc64(data.data() + offset, length, seed))
          << "offset " << offset << " length " << length;
    }
  // Chaining: a checksum taken in two pieces equals the checksum taken at once.
  const uint64_t whole = Crc64Update(data.data(), 300, kCrc64Initial);
  EXPECT_EQ(Crc64Update(data.data() + 123, 177, Crc64Update(data.data(), 123, kCrc64Initial)), whole);
  EXPECT_EQ(whole, BytewiseCrc64(data.data(), 300, kCrc64Initial));
}

}  // namespace
}  // namespace kelvor
