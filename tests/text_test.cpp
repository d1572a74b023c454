/*
 * Checks the text helpers of lib/text.h by comparing results with literal or computed
 * expectations: ASCII case mapping, 64-bit integers to decimal text and back, and trimming one
 * chosen character from either end.
 */
#include "lib/text.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvor {
namespace {

TEST(TextCase, MapsOnlyAsciiLetters) {
  std::string all;
  // The counter is an int because a char could not reach 256; the text includes the zero byte, so
  // the size checks below catch a mapping that stops there.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  const std::string lower = LowerCaseText(all);
  const std::string upper = UpperCaseText(all);
  ASSERT_EQ(lower.size(), 256u);
  ASSERT_EQ(upper.size(), 256u);
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    // The range test uses i, not c, as a char may be signed; 'A' is 65 and 65 + 32 gives 97, 'a',
    // while bytes from 128 up must stay unchanged.
    const char expectLower = (i >= 'A' && i <= 'Z') ? static_cast<char>(i + 32) : c;
    const char expectUpper = (i >= 'a' && i <= 'z') ? static_cast<char>(i - 32) : c;
    EXPECT_EQ(lower[i], expectLower) << "byte " << i;
    EXPECT_EQ(upper[i], expectUpper) << "byte " << i;
    EXPECT_EQ(LowerCaseChar(c), expectLower) << "byte " << i;
  }
}

TEST(TextCase, UpperCaseLeavesCallersTextAndHandlesLongTexts) {
  const std::string original(1000, 'x');
  const std::string upper = UpperCaseText(original);
  EXPECT_EQ(original, std::string(1000, 'x'));
  EXPECT_EQ(upper, std::string(1000, 'X'));
  EXPECT_EQ(LowerCaseText("Theme NAME.1"), "theme name.1");
}

TEST(IntToText, Decimal) {
  EXPECT_EQ(IntToText(0), "0");
  EXPECT_EQ(IntToText(42), "42");
  EXPECT_EQ(IntToText(-7), "-7");
  EXPECT_EQ(IntToText(INT64_MAX), "9223372036854775807");
  // The lowest value has no positive counterpart in 64 bits, so a conversion that simply negates
  // its input would overflow here.
  EXPECT_EQ(IntToText(INT64_MIN), "-9223372036854775808");
}

struct TextToIntCase {
  const char* text;
  int64_t expected;
};

TEST(TextToInt, Reads) {
  // Text that is not wholly a number, or is out of range, reads as 0, the same as a real zero; '/'
  // is the character just before '0'.
  const TextToIntCase cases[] = {
      {" 42 ", 42},
      {"-7", -7},
      {"+5", 5},
      {"007", 7},
      {"   ", 0},
      {"4 2", 0},
      {"1a", 0},
      {"a", 0},
      {"", 0},
      {"-", 0},
      {"1/", 0},
      {"\t5", 0},  // only character 32 counts as a blank
      {"12345678901234567890", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(TextToInt(c.text), c.expected) << '"' << c.text << '"';
}

TEST(Trim, RemovesRunsOfTheCharacterOnly) {
  EXPECT_EQ(TrimCharLeft("..a.b..", '.'), "a.b..");
  EXPECT_EQ(TrimCharRight("..a.b..", '.'), "..a.b");
  EXPECT_EQ(TrimChar("..a.b..", '.'), "a.b");
  // Blanks stay when the character to trim is another one.
  EXPECT_EQ(TrimChar("  x ", '.'), "  x ");
  EXPECT_EQ(TrimChar("....", '.'), "");
  EXPECT_EQ(TrimChar("", '.'), "");
  EXPECT_EQ(TrimCharLeft("", ' '), "");
  EXPECT_EQ(TrimCharRight("", ' '), "");
}

}  // namespace
}  // namespace kelvor
