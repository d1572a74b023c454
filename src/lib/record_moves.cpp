/*
 * Runs a table of field moves over one record, without checking any offset itself.
 */
#include "lib/record_moves.h"

#include <algorithm>
#include <cstring>

namespace kelvor {

void CopyText(const uint8_t* src, uint32_t oldCap, uint8_t* dst, uint32_t newCap) {
  // A length byte of 40 in a Str[30] bound for a Str[20] becomes 20; 255 is the most dst[0] can
  // hold.
  uint32_t len = std::min<uint32_t>({src[0], oldCap, newCap, 255});
  dst[0] = static_cast<uint8_t>(len);
  std::memcpy(dst + 1, src + 1, len);
}

void ApplyMoves(std::span<const FieldMove> moves, const uint8_t* oldRec, uint8_t* newRec) {
  for (const FieldMove& m : moves) {
    if (m.newCap == 0)
      std::memcpy(newRec + m.to, oldRec + m.from, m.size);
    else
      CopyText(oldRec + m.from, m.size, newRec + m.to, m.newCap);
  }
}

}  // namespace kelvor
