// A record conversion written as data: each row moves one field from its old offset to its new one. Raw rows copy
// the bytes whole; text rows carry a Str[N] by content (length byte and that many characters, cut to the new
// capacity, and a length byte above the old capacity is cut too), so bytes behind a text never travel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kelvor {

struct FieldMove {
  uint32_t from;    // old offset (the length byte, for a text)
  uint32_t to;      // new offset
  uint32_t size;    // raw: bytes moved; text: old capacity N of Str[N]
  uint32_t newCap;  // text: new capacity; 0 for a raw move
};

constexpr FieldMove Raw(uint32_t from, uint32_t to, uint32_t size) { return {from, to, size, 0}; }
constexpr FieldMove Text(uint32_t from, uint32_t oldCap, uint32_t to, uint32_t newCap) {
  return {from, to, oldCap, newCap};
}

// Applies the moves from oldRec into newRec (which the caller has zeroed).
void ApplyMoves(std::span<const FieldMove> moves, const uint8_t* oldRec, uint8_t* newRec);

// Copies a Str[oldCap] at src into a Str[newCap] at dst by content.
void CopyText(const uint8_t* src, uint32_t oldCap, uint8_t* dst, uint32_t newCap);

}  // namespace kelvor
