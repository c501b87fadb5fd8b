/*
 * Checks the locale lookup from both sides: a usable tag has no problem text and yields data,
 * while an unusable one yields a null pointer and an exact reason. The later tests pin values that
 * come from ICU, such as separators, currency and date order, and whole formatted amounts. A
 * change in ICU's locale data can therefore fail them although the code is the same.
 */
#include "app/services/locale_data.h"

#include <gtest/gtest.h>

#include <string>

namespace norvex {
namespace {

TEST(LocaleTagProblem, AcceptsTagsICUHasDataFor) {
  // "EN-us" shows that letter case is no error, and "es-419" that a region may be a number.
  for (const char* tag : {"de-DE", "fr-CH", "en-IN", "ja-JP", "en", "EN-us", "sr-Latn-RS", "es-419",
                          "de-DE-u-nu-arab"}) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(locale_tag_problem(tag), std::nullopt);
    EXPECT_NE(find_locale(tag), nullptr);
  }
}

TEST(LocaleTagProblem, RefusesMalformedAndUnknownTagsByName) {
  struct Case {
    const char* tag;
    const char* problem;
  };
  // The tags down to "Deutsch!" are refused for their form, the rest as unknown. "fr-CH " fails
  // because a trailing blank is not trimmed.
  const Case cases[] = {
      {"de_DE", "'de_DE' is not a BCP 47 locale tag such as de-DE"},
      {"de-", "'de-' is not a BCP 47 locale tag such as de-DE"},
      {"", "'' is not a BCP 47 locale tag such as de-DE"},
      {"fr-CH ", "'fr-CH ' is not a BCP 47 locale tag such as de-DE"},
      {"und", "'und' is not a BCP 47 locale tag such as de-DE"},
      {"Deutsch!", "'Deutsch!' is not a BCP 47 locale tag such as de-DE"},
      {"German", "unknown locale 'German'"},  // well-formed: languages may have 5 to 8 letters
      {"xx-YY", "unknown locale 'xx-YY'"},
      {"en-XX", "unknown locale 'en-XX'"},
      {"tlh", "unknown locale 'tlh'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(locale_tag_problem(c.tag), std::optional<std::string>(c.problem));
    EXPECT_EQ(find_locale(c.tag), nullptr);
  }
}

TEST(FindLocale, TakesSeparatorsCurrencyAndDateOrderFromICU) {
  const auto de = find_locale("de-DE");
  // ASSERT ends the test here, since the lines below dereference the pointer.
  ASSERT_NE(de, nullptr);
  EXPECT_EQ(de->tag, "de-DE");
  EXPECT_EQ(de->conventions.front().decimal, U",");
  EXPECT_EQ(de->conventions.front().grouping, U".");
  EXPECT_EQ(de->currency, "EUR");
  EXPECT_EQ(de->numeric_order, "dmy");
  EXPECT_EQ(find_locale("en-US")->numeric_order, "mdy");
  EXPECT_EQ(find_locale("ja-JP")->numeric_order, "ymd");
  EXPECT_TRUE(find_locale("en-IN")->two_digit_secondary_grouping);
  // Money is written with a decimal point in French-speaking Switzerland.
  EXPECT_EQ(find_locale("fr-CH")->conventions.size(), 2u);
  EXPECT_EQ(find_locale("en-us")->tag, "en-US");
}

TEST(FormatInLocale, WritesTheLocalesCurrencyAndNumberFormats) {
  EXPECT_EQ(format_in_locale(*find_locale("de-DE"), 1234.5, "EUR"), "1.234,50\u00A0\u20AC");
  EXPECT_EQ(format_in_locale(*find_locale("de-CH"), -1234.5, "CHF"), "CHF-1\u2019234.50");
  EXPECT_EQ(format_in_locale(*find_locale("en-IN"), 1234567.5, "INR"), "\u20B912,34,567.50");
  // An empty currency gives the plain number, here rounded to two decimals.
  EXPECT_EQ(format_in_locale(*find_locale("de-DE"), 66.666, ""), "66,67");
  EXPECT_EQ(format_in_locale(*find_locale("de-DE"), 1.0 / 0.0, "EUR"), std::nullopt);
}

}  // namespace
}  // namespace norvex
