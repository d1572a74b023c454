/*
 * Cuts the raw input into optional pieces, then decodes piece 0 into the run's settings; the drop
 * bits come after the cutting because they reset pieces already stored.
 */
#include "fuzz_input.h"

#include <iterator>

namespace kvfuzz {

FuzzInput SplitInput(const uint8_t* data, size_t size) {
  FuzzInput in;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (int p = 0; p < kPieceCount; ++p) {
    size_t cut = rest.find(kSeparator);
    in.pieces[p] = std::string(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + kSeparator.size());
  }

  // The first pass of the loop sets piece 0 even for empty input, and the drop loop starts at 1,
  // so this reference stays valid.
  const std::string& c = *in.pieces[kControl];
  auto byte = [&](size_t i) -> uint8_t { return i < c.size() ? static_cast<uint8_t>(c[i]) : 0; };
  constexpr int kKnown = static_cast<int>(std::size(kKnownRevisions));
  if (byte(0)) in.revision = kKnownRevisions[(byte(0) - 1) % kKnown];
  in.password = byte(1) & 1;
  in.extraArgument = byte(1) & 2;
  in.passwordLowerCase = byte(1) & 4;
  const uint32_t dropped = byte(2) | (byte(3) << 8) | (byte(4) << 16);
  for (int p = 1; p < kPieceCount; ++p)
    if (dropped & (1u << (p - 1))) in.pieces[p].reset();
  in.oddPiece = 1 + byte(5) % (kPieceCount - 1);
  in.oddKind = static_cast<OddKind>(byte(6) % 4);
  in.copies = 4 - byte(7) % 4;
  return in;
}

}  // namespace kvfuzz
