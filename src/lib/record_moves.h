// A record conversion written as data: each row moves one field (or a run of equal fields) from its old offset to
// its new one. Raw rows copy the bytes whole; text rows carry a Str[N] by content (length byte and that many
// characters, cut to the new capacity, and a length byte above the old capacity is cut too), so bytes behind a text
// never travel.
#pragma once

#include <array>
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

// A row of a layout table: one move, or a run of `count` equal fields lying one after the other in the old record
// and in the new one. A table reads like the record's layout ("4 x Str[30] from old 1261" is one row) and
// MoveTable expands it at compile time into one FieldMove per field.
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

// True when every move reads inside an old record of oldSize bytes and writes inside a new record of newSize
// bytes, and no two moves write the same byte of the new record (old bytes may be read twice).
constexpr bool MovesFit(std::span<const FieldMove> moves, size_t oldSize, size_t newSize) {
  for (size_t i = 0; i < moves.size(); ++i) {
    const FieldMove& m = moves[i];
    if (size_t{m.from} + OldFieldSize(m) > oldSize || size_t{m.to} + NewFieldSize(m) > newSize) return false;
    for (size_t j = i + 1; j < moves.size(); ++j) {
      const FieldMove& n = moves[j];
      if (m.to < n.to + NewFieldSize(n) && n.to < m.to + NewFieldSize(m)) return false;
    }
  }
  return true;
}

// The moves of a layout table from an old record of OldSize bytes into a new one of NewSize bytes, its runs
// expanded, checked at compile time with MovesFit.
template <size_t OldSize, size_t NewSize, const auto& Rows>
constexpr auto MoveTable() {
  constexpr auto moves = ExpandRows<MoveCount(Rows)>(Rows);
  static_assert(MovesFit(moves, OldSize, NewSize),
                "a move of the table overlaps another one in the new record, or "
                "lies outside the old or the new record");
  return moves;
}

// Applies the moves from oldRec into newRec (which the caller has zeroed).
void ApplyMoves(std::span<const FieldMove> moves, const uint8_t* oldRec, uint8_t* newRec);

// Copies a Str[oldCap] at src into a Str[newCap] at dst by content.
void CopyText(const uint8_t* src, uint32_t oldCap, uint8_t* dst, uint32_t newCap);

}  // namespace kelvor
