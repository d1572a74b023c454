// Byte-wise text helpers shared by the conversions: ASCII case mapping, decimal integers and trimming of a
// repeated character. Texts are plain bytes; only the ASCII letters are ever case-mapped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvor {

// A-Z become a-z; every other byte is returned unchanged.
char LowerCaseChar(char c);
// a-z become A-Z; every other byte is returned unchanged.
inline char UpperCaseChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The text with A-Z mapped to a-z.
std::string LowerCaseText(std::string_view text);

// The text with a-z mapped to A-Z; the caller's text is left as it was.
std::string UpperCaseText(std::string_view text);

// Decimal digits of n, with a leading minus sign when n is negative.
std::string IntToText(int64_t n);

// Reads an optional sign and decimal digits, ignoring blanks (character 32) around them. Anything else, an empty
// text and a number that does not fit into 64 bits all read as 0.
int64_t TextToInt(std::string_view text);

// The text with every control byte (below 0x20, and 0x7f) and every backslash written as \xNN, so that bytes taken
// from a data file (a base's file name, a manifest's path) cannot move a terminal's cursor or forge a line; with
// keepLineEnds, the line feeds stay. The backslash is written so, too, so that the escaped text reads back one way.
std::string EscapeControlBytes(std::string_view text, bool keepLineEnds = false);

// The text without its leading run, trailing run, or both runs of c.
std::string TrimCharLeft(std::string_view text, char c);
std::string TrimCharRight(std::string_view text, char c);
std::string TrimChar(std::string_view text, char c);

}  // namespace kelvor
