/*
 * Pins down the exact text that the JSON and literal writers produce, and the edges of the parsing
 * limit, the set test and the UTF-8 check. Most expectations are whole strings, so any change of
 * spacing, escaping or number layout shows. The tables run under SCOPED_TRACE, which names the
 * failing row.
 */
#include "app/utils/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace norvex {
namespace {

TEST(FormatReal, WritesTheShortestRoundTripInTheServiceLayout) {
  struct Case {
    double value;
    const char* text;
  };
  // The rows sit on both sides of each switch in layout: 0.0001 is written out while 9.9e-05 takes
  // an exponent, and 2e15 is written out while 1e16 does not stay so.
  const Case cases[] = {
      {1500.0, "1500.0"},
      {3.0, "3.0"},
      {12.5, "12.5"},
      {168979.0, "168979.0"},
      {1e-05, "1e-05"},
      {9.9e-05, "9.9e-05"},
      {0.0001, "0.0001"},
      {1e16, "1e+16"},
      {1.2345678901234568e16, "1.2345678901234568e+16"},
      {1e15, "1000000000000000.0"},
      {2e15, "2000000000000000.0"},
      {0.30000000000000004, "0.30000000000000004"},
      {-0.0, "-0.0"},
      {-1500.5, "-1500.5"},
      {1e22, "1e+22"},
      {1.5e-10, "1.5e-10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_real(c.value), c.text);
  }
}

TEST(DumpJson, RefusesNumbersJsonCannotHold) {
  EXPECT_THROW(dump_json(Json(std::nan(""))), JsonWriteError);
  // The infinity sits inside an array to show that the refusal also reaches nested values.
  EXPECT_THROW(dump_json(Json::array({std::numeric_limits<double>::infinity()})), JsonWriteError);
}

TEST(DumpJson, KeepsOrderAndNonAsciiAndEscapesOnlyWhatJsonRequires) {
  Json v = Json::object();
  // One string holds each kind of character: non-ASCII, quote, backslash, a control character with
  // a short escape and one without. "z" is added before "a" so that sorted output would fail.
  v["z"] = "ж\"\\\n\x01";
  v["a"] = Json::array({1, 2.0, true, nullptr});
  EXPECT_EQ(dump_json(v), "{\"z\":\"ж\\\"\\\\\\n\\u0001\",\"a\":[1,2.0,true,null]}");
  JsonStyle ascii;
  ascii.spaced = true;
  ascii.ensure_ascii = true;
  EXPECT_EQ(dump_json(v, ascii),
            "{\"z\": \"\\u0436\\\"\\\\\\n\\u0001\", \"a\": [1, 2.0, true, null]}");
}

TEST(DumpJson, IndentsLikeTheReportFiles) {
  Json v = Json::object();
  v["a"] = Json::object();
  // Empty containers stay on one line even when the output is indented.
  v["b"] = Json::array({1, Json::array()});
  JsonStyle style;
  style.indent = 2;
  EXPECT_EQ(dump_json(v, style), "{\n  \"a\": {},\n  \"b\": [\n    1,\n    []\n  ]\n}");
}

TEST(DumpJson, WritesInvalidUtf8AsReplacementCharacters) {
  // The literal is split because a hex escape takes every hex digit after it: written together,
  // the b would become part of \xff.
  EXPECT_EQ(dump_json(Json(std::string("a\xff"
                                       "b"))),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(ParseJsonBounded, RefusesDeepNestingAndInvalidText) {
  // Exactly the default limit of 64 passes; one level more is refused.
  EXPECT_TRUE(parse_json_bounded(std::string(64, '[') + std::string(64, ']')).has_value());
  EXPECT_FALSE(parse_json_bounded(std::string(65, '[') + std::string(65, ']')).has_value());
  EXPECT_FALSE(parse_json_bounded("{'a': 1}").has_value());
  // The brackets are inside a string, so the depth is 0 and even a limit of 2 accepts the text.
  EXPECT_TRUE(parse_json_bounded("\"[[[[\"", 2).has_value());
}

TEST(PlainAndLiteralText, FollowTheServiceTextForms) {
  Json dated = Json::object();
  dated["result"] = "Yes";
  dated["date"] = "12/01/2024";
  dated["all_dates"] = Json::array({"12/01/2024"});
  EXPECT_EQ(plain_text(dated),
            "{'result': 'Yes', 'date': '12/01/2024', 'all_dates': ['12/01/2024']}");
  struct Case {
    Json value;
    const char* plain;
    const char* literal;
  };
  // The two forms differ only for strings here. The rows cover each choice of quote, the short
  // escapes, and characters that are escaped because they do not print.
  const Case cases[] = {
      {Json(nullptr), "None", "None"},
      {Json(true), "True", "True"},
      {Json(5.0), "5.0", "5.0"},
      {Json(-3), "-3", "-3"},
      {Json("it's"), "it's", "\"it's\""},
      {Json("say \"it's\""), "say \"it's\"", "'say \"it\\'s\"'"},
      {Json("a\tb\n\\"), "a\tb\n\\", "'a\\tb\\n\\\\'"},
      {Json("nb\u00a0sp\u200b\u2028"), "nb\u00a0sp\u200b\u2028", "'nb\\xa0sp\\u200b\\u2028'"},
      {Json("ж₹"), "ж₹", "'ж₹'"},
      {Json(""), "", "''"},
      {Json("Total: 1,234.50"), "Total: 1,234.50", "'Total: 1,234.50'"},
      {Json("say \"hi\""), "say \"hi\"", "'say \"hi\"'"},
      {Json("del\x7f"), "del\x7f", "'del\\x7f'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    EXPECT_EQ(plain_text(c.value), c.plain);
    EXPECT_EQ(literal_text(c.value), c.literal);
  }
}

TEST(IsSet, CountsOnlyTruthyValues) {
  EXPECT_FALSE(is_set(Json()));
  EXPECT_FALSE(is_set(Json(false)));
  EXPECT_FALSE(is_set(Json(0)));
  EXPECT_FALSE(is_set(Json(0.0)));
  EXPECT_FALSE(is_set(Json("")));
  EXPECT_FALSE(is_set(Json::array()));
  EXPECT_FALSE(is_set(Json::object()));
  // A non-empty string is set whatever it says.
  EXPECT_TRUE(is_set(Json("false")));
  EXPECT_TRUE(is_set(Json(-1)));
  EXPECT_TRUE(is_set(Json::array({0})));
}

}  // namespace
}  // namespace norvex

namespace norvex {
namespace {

TEST(IsValidUtf8, AcceptsWellFormedTextOnly) {
  struct Case {
    const char* why;
    std::string bytes;
    bool valid;
  };
  // The invalid rows each break a different rule: C0 AF would be a two-byte "/", ED A0 80 is
  // U+D800, and F4 90 80 80 would be U+110000, one past the last character.
  const Case cases[] = {
      {"ASCII", "abc", true},
      {"two, three and four bytes", "ж₹𝄞", true},
      {"a literal replacement character", "\xEF\xBF\xBD", true},
      {"a stray continuation byte", "a\x80", false},
      {"a truncated sequence", "\xE2\x82", false},
      {"an overlong encoding", "\xC0\xAF", false},
      {"an encoded surrogate", "\xED\xA0\x80", false},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

}  // namespace
}  // namespace norvex
