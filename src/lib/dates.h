// Date representations of the record layouts and the conversions between them: the packed DosDateTime of the old
// layouts, the UnixTime and JulianDay of the new ones, and the MM/DD/YY DateText that older records keep some dates
// in. All are pure functions apart from CurrentDosDateTime, which reads the clock.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelvor {

// Packed date and time: bits 25-31 year - 1980, 21-24 month, 16-20 day, 11-15 hour, 5-10 minute, 0-4 second / 2.
using DosDateTime = uint32_t;
// Seconds since 1970-01-01 00:00:00 of the date fields as they stand (no time-zone adjustment).
using UnixTime = int32_t;
// Julian Day Number: 1970-01-01 is 2440588; 0 stands for no date.
using JulianDay = int32_t;

constexpr JulianDay kUnixEpochJulianDay = 2440588;

struct DateTimeFields {
  uint16_t Year;  // full year, e.g. 1999
  uint16_t Month;
  uint16_t Day;
  uint16_t Hour;
  uint16_t Minute;
  uint16_t Second;
};

// Day number of a date; arguments are not range-checked (month 0 is December of the year before, day 0 the last
// day of the month before). Arithmetic wraps at 32 bits.
JulianDay DateToJulianDay(int32_t year, int32_t month, int32_t day);

// The current local date and time, packed.
DosDateTime CurrentDosDateTime();

// Day number of an MM/DD/YY text (the content of a Str[8]); years 00-39 are 2000-2039, 40-99 are 1940-1999.
// 0 when month, day and year all read as 0. The date is not validated: test it with IsValidDateText first.
JulianDay DateTextToJulianDay(std::string_view text);

// True when the month reads as 1-12 and the day as 1-31; the year and the separators are not examined.
bool IsValidDateText(std::string_view text);

// Seconds of the fields as a UTC reading; wraps at 32 bits past 2038-01-19 03:14:07.
UnixTime DateTimeFieldsToUnixTime(const DateTimeFields& fields);

UnixTime DosDateTimeToUnixTime(DosDateTime value);

}  // namespace kelvor
