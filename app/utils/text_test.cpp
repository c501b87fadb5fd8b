#include "app/utils/text.h"

#include <gtest/gtest.h>

namespace norvex {
namespace {

TEST(Text, CountsAndCutsInCodePoints) {
  EXPECT_EQ(count_code_points("žluť₹𝄞"), 6u);
  EXPECT_EQ(utf8_prefix("žluť₹𝄞", 5), "žluť₹");
  EXPECT_EQ(utf8_slice("abcdef", 2, 4), "cd");
  EXPECT_EQ(utf8_slice("ab", 1, 10), "b");
  EXPECT_EQ(count_code_points("a\xff"
                              "b"),
            3u);  // a bad byte counts as one replacement
  // Long runs of ASCII around other characters and bad bytes, at every offset.
  const std::string run = "0123456789abcdefghij";
  for (std::size_t cut = 0; cut <= run.size(); ++cut) {
    const std::string text =
        run.substr(0, cut) + "ž\xe2\x82" + run + "\xff" + run.substr(cut) + "𝄞";
    // ž, the two bytes of the cut-off sequence, the bad byte and 𝄞 besides the runs.
    EXPECT_EQ(count_code_points(text), 2 * run.size() + 5) << cut;
  }
}

TEST(Text, StripsUnicodeWhiteSpace) {
  EXPECT_EQ(strip("\u00a0\u2003 a b\t\n\u3000"), "a b");
  EXPECT_EQ(strip("\x1c"
                  "x"
                  "\x1f"),
            "x");  // information separators are white space
  EXPECT_EQ(strip("\u180e"
                  "x"),
            "\u180e"
            "x");  // the Mongolian vowel separator is not
  EXPECT_EQ(rstrip("  a  "), "  a");
  // ASCII white space before a non-ASCII one, a bad byte inside, nothing left.
  EXPECT_EQ(strip(" \u00a0x\t\u3000 "), "x");
  EXPECT_EQ(rstrip(" x\u2003\n"), " x");
  EXPECT_EQ(strip("  a\xff"
                  "b "),
            "a\ufffd"
            "b");
  EXPECT_EQ(rstrip("a\xff "), "a\ufffd");
  EXPECT_EQ(strip("\t \x1f"), "");
}

TEST(Text, LowerCasesWithTheFullMapping) {
  EXPECT_EQ(to_lower("İ"), "i\u0307");
  EXPECT_EQ(to_lower("ΣΊΣΥΦΟΣ"), "σίσυφος");
  EXPECT_EQ(to_lower("ABC"), "abc");
}

TEST(Text, TitleCasesByTheCasedLetterRule) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"gross salary", "Gross Salary"},
      {"PF amount", "Pf Amount"},
      {"HRA", "Hra"},
      {"net pay 2nd", "Net Pay 2Nd"},
      {"o'neil", "O'Neil"},
      {"ÉCOLE fee", "École Fee"},
      {"ǆemal", "ǅemal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(to_title(c.in), c.out);
  }
}

TEST(Text, EscapesControlsSoInputCannotForgeLogLines) {
  EXPECT_EQ(escape_controls("a\r\nb\x1b[31m\tc"), "a\\r\\nb\\x1b[31m\tc");
  EXPECT_EQ(escape_controls("x\u0085y\u009bz\u2028"), "x\\x85y\\x9bz\\u2028");
  EXPECT_EQ(escape_controls("ж₹"), "ж₹");
  EXPECT_EQ(escape_controls("Total:\t1,234 (ok)"), "Total:\t1,234 (ok)");
  EXPECT_EQ(escape_controls("del\x7f"), "del\\x7f");
}

}  // namespace
}  // namespace norvex
