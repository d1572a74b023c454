#include "lib/text.h"

#include <charconv>
#include <limits>

namespace kelvor {

char LowerCaseChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerCaseText(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = LowerCaseChar(c);
  return result;
}

std::string UpperCaseText(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = UpperCaseChar(c);
  return result;
}

std::string IntToText(int64_t n) {
  char digits[24];
  // to_chars writes no terminating zero, so end alone bounds the text.
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  (void)ec;  // 24 characters always hold a 64-bit number
  return std::string(digits, end);
}

int64_t TextToInt(std::string_view text) {
  // Named because rest is only a view into it and must not outlive it.
  const std::string trimmed = TrimChar(text, ' ');
  std::string_view rest = trimmed;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  // A lone sign ends here too.
  if (rest.empty()) return 0;

  // Accumulate the magnitude unsigned, so the most negative value is read without overflow.
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t magnitude = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return 0;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests magnitude * 10 + digit > limit without overflowing. After 922337203685477580, a digit
    // 8 gives the bound 922337203685477579 when positive, so the result is 0; when negative the
    // bound is 922337203685477580 and the digit is accepted.
    if (magnitude > (limit - digit) / 10) return 0;
    magnitude = magnitude * 10 + digit;
  }
  if (negative) return static_cast<int64_t>(~magnitude + 1);  // two's complement; 2^63 becomes the minimum
  return static_cast<int64_t>(magnitude);
}

std::string TrimCharLeft(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  return std::string(text);
}

std::string TrimCharRight(std::string_view text, char c) {
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return std::string(text);
}

// The left-trimmed temporary lives until the full expression ends, so the view into it stays valid
// during the second trim.
std::string TrimChar(std::string_view text, char c) { return TrimCharRight(TrimCharLeft(text, c), c); }

std::string EscapeControlBytes(std::string_view text, bool keepLineEnds) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && !(keepLineEnds && c == '\n')) || byte == 0x7f || c == '\\') {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace kelvor
