#include "core/messages.h"
#include "core/text_format.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "tests/support/message_locale_guard.h"

using namespace velto::core;
using namespace velto::nodes::detail;

namespace {

TEST(LocalizedMessage, PicksByProcessLanguage) {
  velto::testing::MessageLocaleGuard guard(MessageLocale::German);
  EXPECT_EQ(localizedMessage("Hallo", "Hello"), "Hallo");
  setMessageLocaleValue(1);
  EXPECT_EQ(localizedMessage("Hallo", "Hello"), "Hello");
  setMessageLocaleValue(2);  // unknown values read as German
  EXPECT_EQ(localizedMessage("Hallo", "Hello"), "Hallo");
}

TEST(LibraryTextLine, CutsAtTheFirstLineBreakAndTrimsTrailingSpaces) {
  const std::pair<const char*, const char*> cases[] = {
      {"Invalid data found when decoding pixels.\n", "Invalid data found when decoding pixels."},
      {"first line  \nsecond line\n", "first line"},
      {"windows line\r\nnext", "windows line"},
      {"tab and spaces \t ", "tab and spaces"},
      {"  leading kept", "  leading kept"},
      {"one line", "one line"},
      {"\nnothing before", ""},
      {" \t", ""},
      {"", ""},
  };
  for (const auto& [text, line] : cases) EXPECT_EQ(libraryTextLine(text), line) << text;
}

TEST(EscapedControlCharacters, GivesEachControlCharacterItsCEscape) {
  const std::pair<std::string, const char*> cases[] = {
      {"plain.png", "plain.png"},
      {std::string("out.png\0.jpg", 12), "out.png\\x00.jpg"},
      {"line\nbreak\r\t", "line\\nbreak\\r\\t"},
      {"\x1B[31m\x7F", "\\x1B[31m\\x7F"},
      {"Gr\xC3\xB6\xC3\x9F" "e", "Gr\xC3\xB6\xC3\x9F" "e"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& [text, line] : cases) EXPECT_EQ(escapedControlCharacters(text), line) << line;
}

struct FixedCase {
  double value;
  int decimals;
  const char* expected;
};

TEST(FormatFixedDecimals, ReferenceTable) {
  const FixedCase cases[] = {
      {3.14159, 2, "3.14"},   {2.5, 0, "3"},        {-2.5, 0, "-3"},
      {0.05, 2, "0.05"},      {-0.004, 2, "0.00"},  {0.0000001, 6, "0.000000"},
      {std::nan(""), 2, "0.00"},
      // Past 2^63 the product's own digits, not the saturated 64-bit ones;
      // only infinity keeps the saturated digits.
      {1e10, 9, "10000000000.000000000"},           {-1e10, 9, "-10000000000.000000000"},
      {1e19, 0, "10000000000000000000"},            {9.3e8, 10, "930000000.0000000000"},
      {std::numeric_limits<double>::infinity(), 2, "92233720368547758.07"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatFixedDecimals(c.value, c.decimals), c.expected) << c.value << " / " << c.decimals;
  }
}

TEST(FormatFixedDecimals, IgnoresProcessLocale) {
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  std::string saved = old ? old : "C";
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no German locale";
  EXPECT_EQ(formatFixedDecimals(1.5, 1), "1.5");
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(InsertDecimalPoint, ReferenceTable) {
  EXPECT_EQ(insertDecimalPoint(5, 2), "0.05");
  EXPECT_EQ(insertDecimalPoint(12345, 2), "123.45");
  EXPECT_EQ(insertDecimalPoint(100, 2), "1.00");
  EXPECT_EQ(insertDecimalPoint(7, 0), "7");
}

TEST(EscapeJsonString, EscapesControlsAndKeepsUtf8) {
  EXPECT_EQ(escapeJsonString("a\"b\\c\nd\x01"), "a\\\"b\\\\c\\nd\\u0001");
  EXPECT_EQ(escapeJsonString("\b\f\r\t/"), "\\u0008\\u000c\\r\\t/");
  EXPECT_EQ(escapeJsonString("\xC3\xA9\x7F"), "\xC3\xA9\x7F");
}

TEST(IsCSpace, ExactlyTheSixCLocaleSpaces) {
  const std::string spaces = " \t\n\v\f\r";
  for (int c = -128; c < 128; ++c) {
    const char ch = static_cast<char>(c);
    EXPECT_EQ(isCSpace(ch), spaces.find(ch) != std::string::npos) << c;
  }
}

TEST(ParseLeadingInteger, ReadsAsStrtollDoesInTheCLocale) {
  struct Case {
    const char* text;
    std::optional<long long> value;
  };
  constexpr long long kMax = std::numeric_limits<long long>::max();
  constexpr long long kMin = std::numeric_limits<long long>::min();
  const Case cases[] = {
      {"42", 42},
      {" \t\n\v\f\r+7 apples", 7},
      {"-12x", -12},
      {"0009", 9},
      {"-0", 0},
      {"1.024", 1},  // the point ends the digits in every locale
      {"1,5", 1},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"-9223372036854775808", kMin},
      {"-99999999999999999999999", kMin},
      {"123456789012345678901234567890", kMax},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"- 5", std::nullopt},
      {"x1", std::nullopt},
      {"\xA0" "5", std::nullopt},  // a no-break space is no C space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseLeadingInteger(c.text), c.value) << '"' << c.text << '"';
    if (c.value) {
      EXPECT_EQ(*c.value, std::strtoll(c.text, nullptr, 10)) << '"' << c.text << '"';
    }
  }
  EXPECT_EQ(parseLeadingInteger(nullptr), std::nullopt);
}

}  // namespace
