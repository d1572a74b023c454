// The theme records of theme.dat: the 768-byte 1.12 A3 layout and the 576-byte 1.12 A19 layout (ThemeRecord), which
// the theme directory conversion and the theme.ini writer read. ThemeRecord is a plain record of single bytes that
// mirrors the file byte for byte (no padding), so a record is read or written with one memcpy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/bytes.h"

namespace kelvor {

inline constexpr size_t kOldThemeRecordSize = 768;  // 1.12 A3
inline constexpr size_t kThemeRecordSize = 576;     // 1.12 A19

// One percentage bar definition (13 bytes).
struct PercentBar {
  uint8_t Size;
  uint8_t LowChar;
  uint8_t LowAttr;
  uint8_t HighChar;
  uint8_t HighAttr;
  uint8_t Format;
  uint8_t Y;
  uint8_t Active;  // bool8: any byte other than 0 counts as true
  uint8_t X;
  uint8_t Carried[4];
};

// One box style (16 bytes).
struct BoxStyle {
  uint8_t Frame;
  uint8_t Unused1;  // 0 after the A19 update; nobody reads it
  uint8_t Attr1;
  uint8_t Attr2;
  uint8_t Attr3;
  uint8_t Attr4;
  uint8_t Shadow;  // bool8
  uint8_t ShadowAttr;
  uint8_t HeaderAttr;
  uint8_t HeaderType;
  uint8_t OKAttr;
  uint8_t TextAttr;
  uint8_t BarLow;
  uint8_t BarLowKey;
  uint8_t BarHigh;
  uint8_t BarHighKey;
};

// Bits of ThemeRecord::Flags; every other bit is carried along untouched.
inline constexpr uint32_t kThemeFlagAscii = 1u << 0;
inline constexpr uint32_t kThemeFlagAnsi = 1u << 1;
inline constexpr uint32_t kThemeFlagLightBar = 1u << 2;
inline constexpr uint32_t kThemeFlagDefault = 1u << 3;  // fall back to the configured default theme

// The 1.12 A19 theme record (576 bytes). Text fields are Str[N]: a length byte and N characters; read them with
// StrText and write them with SetStrText.
struct ThemeRecord {
  uint8_t Flags[4];        // uint32 little-endian; use FlagBits()/SetFlagBits()
  uint8_t FileName[21];    // Str[20]: the theme's directory name and the base name of its prompt text file
  uint8_t Name[41];        // Str[40]
  uint8_t TextPath[81];    // Str[80], ends with a path separator
  uint8_t MenuPath[81];    // Str[80], ends with a path separator
  uint8_t ScriptPath[81];  // Str[80], ends with a path separator
  uint8_t OtherText[81];   // Str[80] at 309, carried along
  uint8_t Carried390[3];
  uint8_t TextColor;
  uint8_t FillColor;
  uint8_t FillChar;
  uint8_t PassChar;
  uint8_t Fixed397[5];  // 0, 93, 9, 91, 9 after the update
  uint8_t FileTagChar;
  uint8_t Carried403[2];
  uint8_t NewMsgChar;
  uint8_t NewVoteChar;
  PercentBar Bar_Voting;
  PercentBar Bar_File;
  PercentBar Bar_Msg;
  PercentBar Bar_Gallery;
  PercentBar Bar_Viewer;
  uint8_t Colors[10];
  uint8_t Carried482;
  BoxStyle Box1;
  BoxStyle Box2;
  BoxStyle Box3;
  BoxStyle Box4;
  uint8_t Reserved[29];  // zero

  uint32_t FlagBits() const { return GetU32(Flags); }
  void SetFlagBits(uint32_t bits) { PutU32(Flags, bits); }

  // The record from its 576 bytes on disk, and back.
  static ThemeRecord FromBytes(const uint8_t* bytes) {
    ThemeRecord r;
    std::memcpy(&r, bytes, sizeof r);
    return r;
  }
  void ToBytes(uint8_t* bytes) const { std::memcpy(bytes, this, sizeof *this); }
};

static_assert(sizeof(PercentBar) == 13);
static_assert(sizeof(BoxStyle) == 16);
static_assert(sizeof(ThemeRecord) == kThemeRecordSize);
static_assert(offsetof(ThemeRecord, FileName) == 4);
static_assert(offsetof(ThemeRecord, Name) == 25);
static_assert(offsetof(ThemeRecord, TextPath) == 66);
static_assert(offsetof(ThemeRecord, MenuPath) == 147);
static_assert(offsetof(ThemeRecord, ScriptPath) == 228);
static_assert(offsetof(ThemeRecord, OtherText) == 309);
static_assert(offsetof(ThemeRecord, TextColor) == 393);
static_assert(offsetof(ThemeRecord, FileTagChar) == 402);
static_assert(offsetof(ThemeRecord, NewMsgChar) == 405);
static_assert(offsetof(ThemeRecord, Bar_Voting) == 407);
static_assert(offsetof(ThemeRecord, Bar_Viewer) == 459);
static_assert(offsetof(ThemeRecord, Colors) == 472);
static_assert(offsetof(ThemeRecord, Carried482) == 482);
static_assert(offsetof(ThemeRecord, Box1) == 483);
static_assert(offsetof(ThemeRecord, Box4) == 531);
static_assert(offsetof(ThemeRecord, Reserved) == 547);

// The content of a Str[N] field held as uint8_t[N + 1] (a length byte above N reads as N).
template <size_t FieldSize>
std::string StrText(const uint8_t (&field)[FieldSize]) {
  return GetStr(field, FieldSize - 1);
}
template <size_t FieldSize>
void SetStrText(uint8_t (&field)[FieldSize], std::string_view text) {
  std::memset(field, 0, FieldSize);
  PutStr(field, FieldSize - 1, text);
}

}  // namespace kelvor
