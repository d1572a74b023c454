/*
 * Converts dates by way of a Julian day number. Packed values are split into fields, the fields
 * become a day number, and its distance from the 1970 epoch becomes seconds. Texts take a separate
 * path with its own formula, because their two-character pieces stay small enough for plain
 * arithmetic, while raw fields go through the wrapping helpers.
 */
#include "lib/dates.h"

#include <ctime>

#include "lib/text.h"

namespace kelvor {

namespace {

// Two's-complement 32-bit arithmetic that wraps instead of overflowing, as the stored formats expect.
int32_t Wrap(uint32_t v) { return static_cast<int32_t>(v); }
// The sum is formed unsigned because signed overflow is undefined in C++.
int32_t Add(int32_t a, int32_t b) { return Wrap(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
int32_t Sub(int32_t a, int32_t b) { return Wrap(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }
int32_t Mul(int32_t a, int32_t b) { return Wrap(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); }

// Characters first..first+1 (1-based) of a DateText, read as a number; a piece past the end is empty and reads 0.
int32_t DatePiece(std::string_view text, size_t first) {
  // "12/31" has no seventh character, so its year reads 0 and later becomes 2000.
  const size_t start = first - 1;
  if (start >= text.size()) return 0;
  return static_cast<int32_t>(TextToInt(text.substr(start, 2)));
}

}  // namespace

JulianDay DateToJulianDay(int32_t year, int32_t month, int32_t day) {
  // Counting years from March puts the leap day last. 1970-01-01 becomes month 10 of 1969: 693960
  // + 25202 + 306 + 1 + 1721119 = 2440588.
  if (month <= 2) {
    year = Sub(year, 1);
    month = Add(month, 12);
  }
  month = Sub(month, 3);
  const int32_t century = year / 100;
  const int32_t yearOfCentury = year % 100;
  int32_t result = Mul(century, 146097) / 4;
  result = Add(result, Mul(yearOfCentury, 1461) / 4);
  result = Add(result, Add(Mul(month, 153), 2) / 5);
  result = Add(result, day);
  return Add(result, 1721119);
}

DosDateTime CurrentDosDateTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const uint32_t year = static_cast<uint32_t>(local.tm_year + 1900 - 1980);
  const uint32_t month = static_cast<uint32_t>(local.tm_mon + 1);
  const uint32_t day = static_cast<uint32_t>(local.tm_mday);
  const uint32_t hour = static_cast<uint32_t>(local.tm_hour);
  const uint32_t minute = static_cast<uint32_t>(local.tm_min);
  const uint32_t second = static_cast<uint32_t>(local.tm_sec);
  // Seconds are halved to fit five bits, so 59 is stored as 29 and reads back as 58.
  return ((year & 0x7F) << 25) | ((month & 0x0F) << 21) | ((day & 0x1F) << 16) | ((hour & 0x1F) << 11) |
         ((minute & 0x3F) << 5) | ((second / 2) & 0x1F);
}

JulianDay DateTextToJulianDay(std::string_view text) {
  const int32_t month = DatePiece(text, 1);
  const int32_t day = DatePiece(text, 4);
  int32_t year = DatePiece(text, 7);
  // This must come before the century is added, which would turn year 0 into 2000.
  if (month == 0 && day == 0 && year == 0) return 0;
  year += year < 40 ? 2000 : 1900;

  // Fliegel and Van Flandern. The pieces are at most two characters, so nothing here can overflow.
  const int32_t a = (month - 14) / 12;
  // `a` is -1 for January and February and 0 from March on, which relies on division truncating
  // toward zero.
  return day - 32075 + (1461 * (year + 4800 + a)) / 4 + (367 * (month - 2 - 12 * a)) / 12 -
         (3 * ((year + 4900 + a) / 100)) / 4;
}

// "02/31/99" passes, as the day is not compared with the month's length.
bool IsValidDateText(std::string_view text) {
  const int32_t month = DatePiece(text, 1);
  const int32_t day = DatePiece(text, 4);
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

UnixTime DateTimeFieldsToUnixTime(const DateTimeFields& fields) {
  const int32_t days = Sub(DateToJulianDay(fields.Year, fields.Month, fields.Day), kUnixEpochJulianDay);
  int32_t result = Mul(days, 86400);
  result = Add(result, Mul(fields.Hour, 3600));
  result = Add(result, Mul(fields.Minute, 60));
  return Add(result, fields.Second);
}

// A value of 0 gets no special treatment: month 0 and day 0 of 1980 come out as 1979-11-30, or
// 312768000.
UnixTime DosDateTimeToUnixTime(DosDateTime value) {
  DateTimeFields fields{};
  fields.Year = static_cast<uint16_t>(((value >> 25) & 0x7F) + 1980);
  fields.Month = static_cast<uint16_t>((value >> 21) & 0x0F);
  fields.Day = static_cast<uint16_t>((value >> 16) & 0x1F);
  fields.Hour = static_cast<uint16_t>((value >> 11) & 0x1F);
  fields.Minute = static_cast<uint16_t>((value >> 5) & 0x3F);
  fields.Second = static_cast<uint16_t>((value & 0x1F) * 2);
  return DateTimeFieldsToUnixTime(fields);
}

}  // namespace kelvor
