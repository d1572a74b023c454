// Layout tables whose rows may stand for a run of equal fields: "4 x Str[30] from old 1261" is one row, expanded at
// compile time into one FieldMove per field, so the table reads like the record's layout and ApplyMoves runs it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "lib/record_moves.h"

namespace kelvor {

struct MoveRow {
  constexpr MoveRow(FieldMove m, uint32_t n = 1) : move(m), count(n) {}
  FieldMove move;
  uint32_t count;
};

// `count` equal fields lying one after the other in the old record and in the new one.
constexpr MoveRow Repeat(FieldMove move, uint32_t count) { return {move, count}; }

// Bytes one field of the move takes in the old and in the new record.
constexpr uint32_t OldFieldSize(const FieldMove& m) { return m.newCap ? m.size + 1 : m.size; }
constexpr uint32_t NewFieldSize(const FieldMove& m) { return m.newCap ? m.newCap + 1 : m.size; }

template <size_t N>
constexpr size_t MoveCount(const MoveRow (&rows)[N]) {
  size_t n = 0;
  for (const MoveRow& r : rows) n += r.count;
  return n;
}

template <size_t M, size_t N>
constexpr std::array<FieldMove, M> ExpandRows(const MoveRow (&rows)[N]) {
  std::array<FieldMove, M> moves{};
  size_t i = 0;
  for (const MoveRow& r : rows)
    for (uint32_t k = 0; k < r.count; ++k) {
      FieldMove m = r.move;
      m.from += k * OldFieldSize(r.move);
      m.to += k * NewFieldSize(r.move);
      moves[i++] = m;
    }
  return moves;
}

}  // namespace kelvor
