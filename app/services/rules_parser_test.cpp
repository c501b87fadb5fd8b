/*
 * Pins down which texts the rules parser accepts, what value it makes of them and what it logs on
 * refusal. The tests are tables of named cases run through parse_relaxed_literal for the literal
 * notation alone, or through parse_rules_text for the whole chain of steps. CapturedLog redirects
 * the loggers into a string, so a test can look for one exact record. The last tests use inputs of
 * extreme depth or size, to show that the nesting limit acts before the stack runs out and that
 * long texts are still handled.
 */
#include "app/services/rules_parser.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "app/utils/logger.h"
#include "app/utils/text.h"
#include "tests/test_support.h"

namespace norvex {
namespace {

// Collects what the loggers write to the console while it lives.
class CapturedLog {
 public:
  // The console hook keeps a pointer to this object and appends to text_, so the hook must not
  // outlive it. Standard error is swallowed, and the log directory lies in dir_, which is declared
  // first and so exists before the hooks are installed.
  CapturedLog() {
    LogTestHooks hooks;
    hooks.console = [this](std::string_view line) { text_ += line; };
    hooks.standard_error = [](std::string_view) {};
    configure_logging_for_testing({dir_.path() / "logs", /*console=*/true}, hooks);
  }
  // The reset runs in the destructor body, before text_ and dir_ are destroyed, so no logger is
  // left writing into a dead string.
  ~CapturedLog() { reset_logging_for_testing(); }
  const std::string& text() const { return text_; }
  // Whether a record's message is exactly `message` at that level.
  bool has(std::string_view level, std::string_view message) const {
    // The level and logger name are searched for anywhere in the line, so whatever the formatter
    // puts before them does not matter. What follows must equal the message to its last character.
    const std::string head = "[" + std::string(level) + "] ValidationRoutes - ";
    for (const std::string& raw : split(text_, "\n")) {
      // Trailing white space such as a carriage return is dropped before comparing, so a message
      // that itself ends in white space cannot match.
      const std::string line = rstrip(raw);
      const std::size_t at = line.find(head);
      if (at != std::string::npos && std::string_view(line).substr(at + head.size()) == message) {
        return true;
      }
    }
    return false;
  }

 private:
  testing::TempDir dir_;
  std::string text_;
};

// Builds depth copies of open, then inner, then depth copies of close: nested(2, "[", "", "]")
// gives "[[]]".
std::string nested(int depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += open;
  out += inner;
  for (int i = 0; i < depth; ++i) out += close;
  return out;
}

TEST(ParseRelaxedLiteral, ReadsTheLiteralNotation) {
  struct Case {
    const char* why;
    std::string text;
    Json expected;
  };
  // The expected values are written as C++ values where possible, so the number kind is part of
  // the expectation: 12 is an integer, 1000.0 a real, and the 64-bit extremes come from
  // numeric_limits.
  const Case cases[] = {
      {"single quotes", "'a'", "a"},
      {"double quotes", "\"a\"", "a"},
      {"adjacent strings are joined", "'a' \"b\"  'c'", "abc"},
      {"an escaped quote does not end the string", R"('it\'s')", "it's"},
      {"a line feed escape", R"('a\nb')", "a\nb"},
      {"hex and Unicode escapes", R"('\x41\u00e9\U0001F600')", "A\u00e9\U0001F600"},
      {"an octal escape", R"('\101')", "A"},
      {"a character by its name", R"('\N{LATIN SMALL LETTER E WITH ACUTE}')", "\u00e9"},
      {"an escaped surrogate pair is one character", R"('\ud83d\ude00')", "\U0001F600"},
      {"an unknown escape keeps its backslash", R"('\d+')", "\\d+"},
      {"a raw string keeps backslashes", R"(r'\d\'')", "\\d\\'"},
      {"a u prefix changes nothing", "u'x'", "x"},
      {"a triple-quoted string may hold line breaks and quotes", "'''one\n'two'''", "one\n'two"},
      {"a backslash line continuation inside a string", "'a\\\nb'", "ab"},
      {"True", "True", true},
      {"False", "False", false},
      {"None", "None", nullptr},
      {"an integer", "12", 12},
      {"zero written twice is zero", "00", 0},
      {"a negative integer", "-5", -5},
      {"a plus sign", "+5", 5},
      {"a real", "1.5", 1.5},
      {"an exponent makes a real", "1e3", 1000.0},
      {"a signed exponent", "-1.5E-2", -0.015},
      {"a point and digits", ".5", 0.5},
      {"digits and a point", "5.", 5.0},
      {"a real too small for a double is zero", "1e-400", 0.0},
      {"the largest unsigned integer stays an integer", "18446744073709551615",
       std::numeric_limits<std::uint64_t>::max()},
      {"the smallest signed integer", "-9223372036854775808",
       std::numeric_limits<std::int64_t>::min()},
      {"an integer beyond 64 bits becomes a real, as in JSON", "18446744073709551616",
       18446744073709551616.0},
      {"a sign before a parenthesised number", "- ( 5 )", -5},
      {"a list with a trailing comma", "[1, 2,]", Json::array({1, 2})},
      {"a tuple is an array", "(1, 'a')", Json::array({1, "a"})},
      {"a one-element tuple", "(1,)", Json::array({1})},
      {"an empty tuple", "()", Json::array()},
      {"a parenthesised value is that value", "((1))", 1},
      {"a parenthesised string", "('a' 'b')", "ab"},
      {"an empty mapping", "{}", Json::object()},
      {"a mapping with a trailing comma keeps member order", "{'b': [True, None], 'a': 1,}",
       Json::parse(R"({"b": [true, null], "a": 1})")},
      {"a repeated key keeps its first place and takes the later value", "{'b': 1, 'a': 2, 'b': 3}",
       Json::parse(R"({"b": 3, "a": 2})")},
      {"line breaks and tabs between tokens", "{\n\t'a' :\r\n 1\n}", Json::parse(R"({"a": 1})")},
      {"64 levels of nesting", nested(64, "[", "", "]"), Json::parse(nested(64, "[", "", "]"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::optional<Json> got = parse_relaxed_literal(c.text);
    ASSERT_TRUE(got.has_value());
    // Equality is judged on the dumped text. The kind of value is compared separately on the next
    // line, because a signed and an unsigned integer can dump to the same digits.
    EXPECT_EQ(dump_json(*got), dump_json(c.expected));
    EXPECT_EQ(got->type(), c.expected.type());
  }
}

TEST(ParseRelaxedLiteral, RefusesWhatIsNotOneLiteral) {
  struct Case {
    const char* why;
    std::string text;
  };
  // The NUL case passes its length of 5, since building the string from a plain C string would
  // stop at the NUL and leave just a quote and an a. The depth cases use 65, one more than the
  // accepted 64, for brackets as well as for parentheses that would otherwise vanish from the
  // value.
  const Case cases[] = {
      {"an empty text", ""},
      {"the JSON word true", "true"},
      {"the JSON word null", "null"},
      {"another bare word", "abc"},
      {"a bare key", "{a: 1}"},
      {"a key that is not a string", "{1: 'a'}"},
      {"a set", "{'a', 'b'}"},
      {"two commas in a row", "[1,,2]"},
      {"a comma alone in a list", "[,]"},
      {"a comma alone in a tuple", "(,)"},
      {"a sign before a string", "-'a'"},
      {"two signs", "--5"},
      {"a sign before True", "-True"},
      {"arithmetic", "1 + 2"},
      {"two values", "[1] [2]"},
      {"an unterminated string", "'abc"},
      {"a line break inside a one-line string", "'a\nb'"},
      {"leading zeros in an integer", "007"},
      {"a digit separator", "1_000"},
      {"another base", "0x10"},
      {"a complex number", "1j"},
      {"a byte string", "b'x'"},
      {"a formatted string", "f'x'"},
      {"a real beyond the range of doubles has no JSON form", "1e400"},
      {"a short hex escape", R"('\x4')"},
      {"an unknown character name", R"('\N{NO SUCH CHARACTER}')"},
      {"a comment", "{'a': 1} # note"},
      {"an unclosed list", "[1, 2"},
      {"a colon outside a mapping", "['a': 1]"},
      {"a NUL character", std::string("'a\0b'", 5)},
      {"65 levels of nesting", nested(65, "[", "", "]")},
      {"65 levels of parentheses", nested(65, "(", "1", ")")},
      {"65 levels of signed parentheses", "-" + nested(65, "(", "1", ")")},
      {"100,000 levels of nesting", nested(100000, "[", "", "]")},
      {"invalid UTF-8", "'\xff'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(parse_relaxed_literal(c.text).has_value());
  }
}

TEST(ParseRulesText, TakesTheFirstStepThatReadsTheText) {
  struct Case {
    const char* why;
    std::string text;
    Json expected;
  };
  // Each row is readable by the step its label names and refused by the steps before it. For
  // example {'x': null} in single quotes fails as JSON, then fails as a literal because null is
  // not a word of that notation, and is read once its quotes are swapped.
  const Case cases[] = {
      {"strict JSON", R"({"fields": ["a"], "x": 1.0})",
       Json::parse(R"({"fields": ["a"], "x": 1.0})")},
      {"surrounding white space is trimmed", " \n\t{\"a\": 1}\u00a0\n ",
       Json::parse(R"({"a": 1})")},
      {"the JSON text null means no rules", "null", nullptr},
      {"a JSON array", "[1, 2]", Json::array({1, 2})},
      {"bare keys with JSON constants (quoting step)", "{fields: [\"a\"], validate_signed: true}",
       Json::parse(R"({"fields": ["a"], "validate_signed": true})")},
      {"bare keys after a line break", "{\nvalidate_dated :false}",
       Json::parse(R"({"validate_dated": false})")},
      {"runs of single quotes become double quotes", "{''a'': 1}", Json::parse(R"({"a": 1})")},
      {"single-quoted keys with True, False and None (literal step)",
       "{'validate_signed': True, 'x': None, 'y': False}",
       Json::parse(R"({"validate_signed": true, "x": null, "y": false})")},
      {"single-quoted keys with JSON constants (quote swapping step)",
       "{'validate_signed': true, 'x': null}",
       Json::parse(R"({"validate_signed": true, "x": null})")},
      {"the last step reads the trimmed text, not the quoting step's result",
       "{'note': 'at 10:30', 'flag': true}", Json::parse(R"({"note": "at 10:30", "flag": true})")},
      {"strict JSON holding a time of day is read unchanged", R"({"note": "at 10:30"})",
       Json::parse(R"({"note": "at 10:30"})")},
      {"bare keys with a string holding no word before a colon (quoting step)",
       R"({note: "at 10.30"})", Json::parse(R"({"note": "at 10.30"})")},
      {"Latin-1 bytes when the text is not UTF-8", "{\"name\": \"caf\xe9\"}",
       Json::parse("{\"name\": \"caf\u00e9\"}")},
      {"UTF-8 stays UTF-8", "{\"name\": \"caf\u00e9\"}", Json::parse("{\"name\": \"caf\u00e9\"}")},
      {"64 levels of nesting", nested(64, "[", "", "]"), Json::parse(nested(64, "[", "", "]"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::optional<Json> got = parse_rules_text(c.text);
    ASSERT_TRUE(got.has_value());
    // Here the dump alone is compared, as the same value may come from different steps.
    EXPECT_EQ(dump_json(*got), dump_json(c.expected));
  }
}

TEST(ParseRulesText, RefusesTextNoStepCanRead) {
  struct Case {
    const char* why;
    std::string text;
  };
  // Every row has to fail in all the steps. The 65 brackets around True rest on the literal step's
  // own depth limit, since the word True already rules out the JSON readings.
  const Case cases[] = {
      {"white space only trims to nothing", "   \n "},
      {"an empty text", ""},
      {"bare keys with single-quoted values", "{fields: ['a']}"},
      {"a time of day inside a string of invalid text", "{note: 'meet at 10:30'}"},
      {"the quoting step also quotes the hour of a time inside a string", R"({note: "at 10:30"})"},
      {"a byte-order mark before the JSON", "\xEF\xBB\xBF{}"},
      {"NaN is not JSON", "{\"a\": NaN}"},
      {"65 levels of nesting", nested(65, "[", "", "]")},
      {"65 levels of nesting in the literal notation", nested(65, "[", "True", "]")},
      {"100,000 levels of nesting", nested(100000, "[", "", "]")},
      {"100,000 levels of mappings", nested(100000, "{'a':", "1", "}")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(parse_rules_text(c.text).has_value());
  }
}

TEST(ParseRulesText, LogsTheJsonErrorThenTheRefusedPayload) {
  CapturedLog log;
  // Three spaces trim to nothing, so the payload shown before the dots is empty. The warning ends
  // in the JSON reader's own error text, which is why only its beginning is searched for.
  EXPECT_FALSE(parse_rules_text("   ").has_value());
  EXPECT_NE(log.text().find("[WARNING] ValidationRoutes - Failed to parse rules JSON: "),
            std::string::npos)
      << log.text();
  EXPECT_TRUE(log.has("ERROR", "Invalid rules payload: ...")) << log.text();
}

TEST(ParseRulesText, LogsAtMostTheFirstHundredCharactersOfTheRefusedText) {
  struct Case {
    const char* why;
    std::string text;
    std::string shown;
  };
  std::string long_accents;
  std::string hundred_accents;
  // The accented letter takes two bytes in UTF-8, so 150 of them are 300 bytes. A cut at 100 bytes
  // would show 50 letters, and the expected 100 tell the two ways of counting apart.
  for (int i = 0; i < 150; ++i) long_accents += "\u00e9";
  for (int i = 0; i < 100; ++i) hundred_accents += "\u00e9";
  const Case cases[] = {
      {"a long text is cut at 100", std::string(150, 'x'), std::string(100, 'x') + "..."},
      {"characters are counted, not bytes", long_accents, hundred_accents + "..."},
      {"the dots follow a short text too", "{bad", "{bad..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A new capture for each row keeps a record logged by an earlier row from satisfying this one.
    CapturedLog log;
    EXPECT_FALSE(parse_rules_text(c.text).has_value());
    EXPECT_TRUE(log.has("ERROR", "Invalid rules payload: " + c.shown)) << log.text();
  }
}

TEST(ParseRulesText, RefusesDeepNestingOnASmallStack) {
  // The results are carried out of the small-stack run in these flags and checked afterwards. Both
  // start as false, so a body that did not finish cannot pass as a success.
  bool deep_refused = false;
  bool limit_read = false;
  ASSERT_TRUE(testing::run_on_small_stack([&] {
    deep_refused = !parse_rules_text(nested(100000, "(", "1", ")")).has_value() &&
                   !parse_rules_text(nested(100000, "[", "", "]")).has_value();
    // The 63 mappings and the tuple inside them make 64 levels, the deepest nesting accepted, so
    // the limit itself has to fit on the small stack.
    limit_read = parse_rules_text(nested(63, "{'a': ", "(1,)", "}")).has_value();
  }));
  EXPECT_TRUE(deep_refused);
  EXPECT_TRUE(limit_read);
}

TEST(ParseRulesText, ReadsAndRefusesTenMegabyteTexts) {
  // 10 << 20 is 10,485,760 characters in one string value, which strict JSON reads at the first
  // step.
  const std::string big_value(10 << 20, 'x');
  const std::optional<Json> read = parse_rules_text("{\"note\": \"" + big_value + "\"}");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ((*read)["note"].get<std::string>().size(), big_value.size());

  // Each addition is 10 bytes long, so the loop writes 1,048,576 bare keys with single-quoted
  // values. The text ends without a closing brace, so every step has to give up on it, after much
  // quoting work in the step for bare keys.
  std::string many_keys = "{";
  while (many_keys.size() < (10u << 20)) many_keys += "key: 'v', ";
  EXPECT_FALSE(parse_rules_text(many_keys).has_value());
}

}  // namespace
}  // namespace norvex
