/*
 * Pins down date arithmetic with fixed values and cross-checks. Date text is compared with the
 * numeric Julian day formula, while packed DOS values and separate fields are compared with known
 * Unix seconds. Malformed and out-of-range input has exact expected results too, because the
 * conversions return a number rather than an error.
 */
#include "lib/dates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace kelvor {
namespace {

struct DateTextCase {
  const char* text;
  JulianDay expected;
};

TEST(DateTextToJulianDay, Converts) {
  // The two-digit year splits at 40: 39 gives 2039 and 40 gives 1940. Text without digits gives 0.
  const DateTextCase cases[] = {
      {"01/01/70", 2440588}, {"01/01/00", 2451545}, {"12/31/39", 2466154}, {"01/01/40", 2429630},
      {"02/29/00", 2451604},  // 2000 is a leap year
      {"02/30/99", 2451240},  // counts on into March: 1999-03-02
      {"00/00/00", 0},       {"        ", 0},       {"  /  /  ", 0},       {"", 0},
      {"01/01", 2451545},  // a missing year reads as 00
  };
  for (const auto& c : cases) EXPECT_EQ(DateTextToJulianDay(c.text), c.expected) << '"' << c.text << '"';
}

TEST(DateTextToJulianDay, AgreesWithDateToJulianDayForValidDates) {
  // These hundred years are the whole range two digits can express, so year % 100 loses nothing.
  // Day 28 is the highest that exists in every month.
  for (int year = 1940; year <= 2039; ++year)
    for (int month = 1; month <= 12; ++month)
      for (int day : {1, 15, 28}) {
        char text[16];
        std::snprintf(text, sizeof text, "%02d/%02d/%02d", month, day, year % 100);
        ASSERT_EQ(DateTextToJulianDay(text), DateToJulianDay(year, month, day)) << text;
      }
}

TEST(DateToJulianDay, OutOfRangeFieldsFallOutOfTheFormula) {
  EXPECT_EQ(DateToJulianDay(1970, 1, 1), 2440588);
  EXPECT_EQ(DateToJulianDay(2000, 1, 1), 2451545);
  // Day 0 is the day before the first, and month 0 is likewise December of the year before.
  EXPECT_EQ(DateToJulianDay(2000, 3, 0), DateToJulianDay(2000, 2, 29));
  EXPECT_EQ(DateToJulianDay(2000, 0, 1), DateToJulianDay(1999, 12, 1));
}

TEST(DateToJulianDay, ExtremeArgumentsWrapWithoutUndefinedBehaviour) {
  // Only that these stay defined matters (the sanitizer build checks it); the values are whatever 32 bits make.
  volatile JulianDay sink = DateToJulianDay(INT32_MIN, INT32_MIN, INT32_MIN);
  // The volatile store keeps the results observable, so the calls are not dropped as unused.
  sink = DateToJulianDay(INT32_MAX, INT32_MAX, INT32_MAX);
  (void)sink;
}

struct DateValidityCase {
  const char* text;
  bool valid;
};

TEST(IsValidDateText, Checks) {
  // Month and day are range-checked separately, so 02/30 passes. The year characters are not
  // checked, and a field without its leading zero fails.
  const DateValidityCase cases[] = {
      {"01/01/99", true},  {"12/31/xy", true},  {"02/30/99", true}, {"13/01/99", false},
      {"00/10/99", false}, {"01/32/99", false}, {"1/5/99", false},  {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidDateText(c.text), c.valid) << '"' << c.text << '"';
}

TEST(DosDateTimeToUnixTime, KnownValues) {
  EXPECT_EQ(DosDateTimeToUnixTime(0), 312768000);  // year 1980, month 0, day 0 = 1979-11-30
  // The high word 0x2821 holds year 20 after 1980, month 1, day 1; the zero low word is midnight.
  EXPECT_EQ(DosDateTimeToUnixTime(0x28210000), 946684800);
  // 2000-01-01 23:59:58: hour 23, minute 59, second 29 * 2.
  EXPECT_EQ(DosDateTimeToUnixTime(0x28210000 | (23u << 11) | (59u << 5) | 29u), 946684800 + 86398);
}

TEST(DosDateTimeToUnixTime, IgnoresTheTimeZone) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  setenv("TZ", "America/New_York", 1);
  tzset();
  // Read as New York time, the same fields would come out five hours, or 18000 seconds, later.
  const UnixTime value = DosDateTimeToUnixTime(0x28210000);
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  EXPECT_EQ(value, 946684800);
}

TEST(DateTimeFieldsToUnixTime, WrapsPast2038) {
  EXPECT_EQ(DateTimeFieldsToUnixTime({2038, 1, 19, 3, 14, 7}), INT32_MAX);
  EXPECT_EQ(DateTimeFieldsToUnixTime({2038, 1, 19, 3, 14, 8}), INT32_MIN);
  EXPECT_EQ(DateTimeFieldsToUnixTime({1970, 1, 1, 0, 0, 0}), 0);
}

TEST(CurrentDosDateTime, PacksTheLocalClock) {
  const std::time_t before = std::time(nullptr);
  const DosDateTime packed = CurrentDosDateTime();
  const std::time_t after = std::time(nullptr);
  // The packed local reading, taken as UTC, lies between the local readings before and after (two-second steps).
  auto localAsUtc = [](std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return static_cast<int64_t>(
        DateTimeFieldsToUnixTime({static_cast<uint16_t>(tm.tm_year + 1900), static_cast<uint16_t>(tm.tm_mon + 1),
                                  static_cast<uint16_t>(tm.tm_mday), static_cast<uint16_t>(tm.tm_hour),
                                  static_cast<uint16_t>(tm.tm_min), static_cast<uint16_t>(tm.tm_sec)}));
  };
  const int64_t value = DosDateTimeToUnixTime(packed);
  // Packing rounds an odd second down: 12:00:31 becomes 12:00:30, one below the earlier reading.
  // It never raises the value, so the upper bound needs no slack.
  EXPECT_GE(value, localAsUtc(before) - 1);
  EXPECT_LE(value, localAsUtc(after));
}

}  // namespace
}  // namespace kelvor
