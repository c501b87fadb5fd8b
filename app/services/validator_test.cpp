/*
 * Exercises the validator from its small helpers up to whole reports: date and signature search,
 * text rules, field checks, display names, then validate_text, which takes text and JSON rules and
 * returns one JSON report. Many tests are tables of cases run in a loop, and JSON results are
 * often compared as dumped text, so member order and number form count as well as values.
 * Malformed rules show up in two ways: the rule and field functions throw MalformedRulesError,
 * while validate_text returns an object holding only an error. Later tests add log capture, a
 * small stack, a text of over five megabytes, concurrent calls and case folders read from disk.
 */
#include "app/services/validator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_support.h"

namespace norvex {
namespace {

// Appends whole copies of the piece, so a multi-byte character is never split: repeat("é", 20) is
// 20 characters in 40 bytes. Zero or negative times gives an empty string.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int k = 0; k < times; ++k) out += piece;
  return out;
}

// Bad JSON in a test's own literal throws std::runtime_error, which does not satisfy EXPECT_THROW
// for MalformedRulesError. A typo in a rules literal therefore fails the test instead of passing
// as a refused rule.
Json parse(std::string_view text) {
  std::optional<Json> value = parse_json_bounded(text);
  if (!value) throw std::runtime_error("bad JSON in test: " + std::string(text));
  return *value;
}

// ---- dates ----

TEST(FindDate, FindsTheFirstDateOfEachForm) {
  // An expected value of nullopt means that no date is found, which is distinct from finding an
  // empty string.
  struct Case {
    const char* why;
    std::string text;
    std::optional<std::string> expected;
  };
  // The expected text is the date exactly as written, with no reordering or normalising. The file
  // separator literals are split after each \x1c because a hex escape takes in all hex digits that
  // follow it, so "\x1c01" would be read as one escape.
  const Case cases[] = {
      {"day/month/year", "Issued 12/03/2024 here", "12/03/2024"},
      {"year first with dashes", "on 2024-01-15.", "2024-01-15"},
      {"dots", "dated 15.01.24", "15.01.24"},
      {"three numbers between single spaces", "ref 12 34 5678", "12 34 5678"},
      {"month and four-digit year read as day 20, year 24", "May 2024", "May 2024"},
      {"short September with an ordinal day", "sept 3rd 2024", "sept 3rd 2024"},
      {"full September", "September 3, 2024", "September 3, 2024"},
      {"three-letter September", "paid Sep 3 2024", "Sep 3 2024"},
      {"day, of, month, comma, year", "the 3rd of March, 2023", "3rd of March, 2023"},
      {"month name in capitals", "DUE 5 JAN", "5 JAN"},
      {"first of two dates", "1/2/2020 then 3/4/2021", "1/2/2020"},
      {"no calendar check", "99/99/9999", "99/99/9999"},
      {"file separators are white space",
       "12\x1c"
       "01\x1c"
       "2024",
       "12\x1c"
       "01\x1c"
       "2024"},
      {"a word that contains a month is not a date", "mayday 5", std::nullopt},
      {"no date", "hello world", std::nullopt},
      {"empty text", "", std::nullopt},
  };
  for (const Case& c : cases) {
    // The trace adds the case's description to a failure message, and EXPECT lets the loop go on,
    // so one run reports every failing row.
    SCOPED_TRACE(c.why);
    EXPECT_EQ(find_date(c.text), c.expected);
  }
}

TEST(FindAllDates, ListsEveryDateInOrder) {
  // The three dates are in different forms, so the expected order shows that results follow their
  // position in the text and are not grouped by form.
  EXPECT_EQ(find_all_dates("From 01/02/2024 to March 5, 2023; paid 2024.03.01"),
            (std::vector<std::string>{"01/02/2024", "March 5, 2023", "2024.03.01"}));
  EXPECT_TRUE(find_all_dates("").empty());
  EXPECT_TRUE(find_all_dates("no dates").empty());
}

// ---- signature ----

TEST(FindSignatureSnippet, FindsKeywordsAndNames) {
  struct Case {
    const char* why;
    std::string text;
    std::optional<std::string> expected;
  };
  // A snippet is a window around the match, so it can reach past the name: the match ends at the
  // comma after Smith, yet ", 12/03/2024" is only 12 characters and fits in the 30 that follow.
  // The slash and "per:" pairs fix a boundary rule: a keyword edge that is punctuation counts only
  // when a word character touches it. White space at the ends of a snippet is trimmed, as the
  // "authorized signatory" row shows.
  const Case cases[] = {
      {"name after signed by stops at a comma", "Signed by John Smith, 12/03/2024",
       "Signed by John Smith, 12/03/2024"},
      {"signature colon, line break, then the name", "Signature:\nİlker Öz 5",
       "Signature:\nİlker Öz 5"},
      {"authorized with a z matches through signatory", "  authorized signatory  ",
       "authorized signatory"},
      {"the plural Signatures is not a keyword", "Signatures", std::nullopt},
      {"slash keyword between spaces is not found", "x /s/ y", std::nullopt},
      {"slash keyword glued between words is found", "a/s/b", "a/s/b"},
      {"per colon followed by a space is not found", "Per: x", std::nullopt},
      {"per colon followed by a word is found", "per:x", "per:x"},
      {"for the", "For the company", "For the company"},
      {"nothing", "Invoice total 5", std::nullopt},
      {"empty text", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(find_signature_snippet(c.text), c.expected);
  }
}

TEST(FindSignatureSnippet, TakesThirtyCharactersAroundANameMatch) {
  // The match is "Signed by Jane Doe", without the comma. The 30 characters before it are three
  // ten-character pieces of the 50 available; the 30 after it are the comma plus 29 letters, hence
  // two full pieces and "abcdefghi".
  const std::string text =
      repeat("012345678 ", 5) + "Signed by Jane Doe," + repeat("abcdefghij", 5);
  EXPECT_EQ(find_signature_snippet(text), repeat("012345678 ", 3) + "Signed by Jane Doe," +
                                              repeat("abcdefghij", 2) + "abcdefghi");
}

TEST(FindSignatureSnippet, TakesFortyBeforeAndEightyAfterAKeyword) {
  // The keyword is "witness" without its space. The window keeps 40 of the 50 characters before
  // it, and the 80 after it are the space plus 79 letters, which is seven pieces and nine more
  // letters.
  const std::string text = repeat("012345678 ", 5) + "witness " + repeat("abcdefghij", 9);
  EXPECT_EQ(find_signature_snippet(text),
            repeat("012345678 ", 4) + "witness " + repeat("abcdefghij", 7) + "abcdefghi");
}

TEST(FindSignatureSnippet, WindowsCountCharactersNotBytes) {
  // Each piece is 5 characters but 9 bytes. Forty characters back is exactly 8 pieces; forty bytes
  // back would give fewer than 5 and could cut an é in half.
  const std::string text = repeat("éééé ", 10) + "witness";
  EXPECT_EQ(find_signature_snippet(text), repeat("éééé ", 8) + "witness");
}

TEST(FindSignatureSnippet, ANameAnywhereWinsOverAnEarlierKeyword) {
  // The keyword comes first in the text, but the name match further on decides the snippet, so
  // names have to be tried over the whole text before keywords. The 30 characters before the name
  // are 29 x and the line break; the line break after "Lee" is trimmed.
  const std::string text = "Witness: none\n" + repeat("x", 200) + "\nsigned by Bob Lee\n";
  EXPECT_EQ(find_signature_snippet(text), repeat("x", 29) + "\nsigned by Bob Lee");
}

TEST(FindSignatureSnippet, SignedWithASpaceButNoByStartsNoName) {
  // Only the keyword matches, so the wider keyword window applies.
  const std::string text = repeat("k", 49) + " signed John " + repeat("z", 99);
  // Before "signed" come 39 k and a space, 40 in all. After it, " John " takes 6 characters and 74
  // z fill the window up to 80. A name window would have kept only 30 on each side.
  EXPECT_EQ(find_signature_snippet(text), repeat("k", 39) + " signed John " + repeat("z", 74));
}

// ---- text rules ----

TEST(MatchTextRule, SearchesPlainText) {
  // The text is 41 characters long, so a window of 40 on either side of a match near its start or
  // middle reaches both ends. Every hit in the table therefore returns the whole text as its
  // snippet.
  const std::string doc = "Total due: INVOICE 42 (see invoice terms)";
  struct Case {
    const char* why;
    Json rule;
    TextRuleResult contains;
    TextRuleResult not_contains;
  };
  // Both functions run on the same rule and mirror each other: a hit gives Yes and Fail with the
  // same snippet, a miss gives No and Pass with none. A rule with no usable text counts as a miss,
  // so the not-contain check passes. The string "false" switches case sensitivity on, which is why
  // "total due" misses "Total due".
  const Case cases[] = {
      {"case-insensitive by default",
       {{"text", "invoice"}},
       {"Yes", "Total due: INVOICE 42 (see invoice terms)"},
       {"Fail", "Total due: INVOICE 42 (see invoice terms)"}},
      {"case-sensitive misses capitals",
       {{"text", "Total DUE"}, {"case_sensitive", true}},
       {"No", std::nullopt},
       {"Pass", std::nullopt}},
      {"pattern characters are literal", {{"text", "(see"}}, {"Yes", doc}, {"Fail", doc}},
      {"the string false is set",
       {{"text", "total due"}, {"case_sensitive", "false"}},
       {"No", std::nullopt},
       {"Pass", std::nullopt}},
      {"empty object", Json::object(), {"No", std::nullopt}, {"Pass", std::nullopt}},
      {"empty text", {{"text", ""}}, {"No", std::nullopt}, {"Pass", std::nullopt}},
      {"text not set (zero)", {{"text", 0}}, {"No", std::nullopt}, {"Pass", std::nullopt}},
      {"a number as rule", Json(5), {"No", std::nullopt}, {"Pass", std::nullopt}},
      {"a string as rule is not an object",
       Json("invoice"),
       {"No", std::nullopt},
       {"Pass", std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(match_text_rule(doc, c.rule), c.contains);
    EXPECT_EQ(match_not_contain_rule(doc, c.rule), c.not_contains);
  }
}

TEST(MatchTextRule, CapitalsFindLowerCaseTextOnlyWhenCaseIsIgnored) {
  const std::string doc = "net amount payable";
  // The same upper-case needle is tried with and without case_sensitive through both functions, so
  // a change to the default in just one of them is caught.
  EXPECT_EQ(match_text_rule(doc, {{"text", "AMOUNT"}}),
            (TextRuleResult{"Yes", "net amount payable"}));
  EXPECT_EQ(match_text_rule(doc, {{"text", "AMOUNT"}, {"case_sensitive", true}}),
            (TextRuleResult{"No", std::nullopt}));
  EXPECT_EQ(match_not_contain_rule(doc, {{"text", "AMOUNT"}}),
            (TextRuleResult{"Fail", "net amount payable"}));
  EXPECT_EQ(match_not_contain_rule(doc, {{"text", "AMOUNT"}, {"case_sensitive", true}}),
            (TextRuleResult{"Pass", std::nullopt}));
}

TEST(MatchTextRule, SnippetIsFortyCharactersAroundTheFirstOccurrence) {
  // KEY occurs twice, at 50 and 103. A snippet with 40 a before it and 40 b after it can come only
  // from the first occurrence.
  const std::string doc = repeat("a", 50) + "KEY" + repeat("b", 50) + "KEY" + repeat("c", 50);
  EXPECT_EQ(match_text_rule(doc, {{"text", "key"}}).snippet,
            repeat("a", 40) + "KEY" + repeat("b", 40));
  // With nothing before the match, the window is cut at the start of the text and the other side
  // is not lengthened to make up for it.
  const std::string at_start = "KEY" + repeat("d", 60);
  EXPECT_EQ(match_text_rule(at_start, {{"text", "KEY"}}).snippet, "KEY" + repeat("d", 40));
}

TEST(MatchTextRule, RuleTextThatIsNotAStringIsMalformed) {
  // A set value of the wrong type is refused, unlike the zero in the table above, which counts as
  // not set and gives an ordinary miss.
  EXPECT_THROW(match_text_rule("x", {{"text", 5}}), MalformedRulesError);
  EXPECT_THROW(match_not_contain_rule("x", {{"text", Json::array({"a"})}}), MalformedRulesError);
}

// ---- field checks ----

TEST(ValidateFieldValue, GivesTheCheckEntries) {
  // The field and the expected result are JSON text. Comparing dumps shows differences that
  // comparing values could hide, such as 1500.0 against 1500, or a check value that is not echoed
  // as it was written.
  struct Case {
    const char* why;
    std::string value;
    const char* field;
    const char* expected;
  };
  // A field without a type is checked as text, while a type that is present but null skips its
  // checks. "ÄÖÜß" is 4 characters in 8 bytes, so minLength 4 passes and maxLength 3 fails. For
  // equals, 100.005 is 0.005 from 100 and passes, while 100.01 is not closer than 0.01 and fails.
  // "1,500\n2,000" loses its commas and its line break before it is read, giving 15002000. If the
  // value of a number field can't be read, each check gets an error entry, even one without a
  // type.
  const Case cases[] = {
      {"no checks", "abc", R"({"name":"a"})", R"({"valid":true,"checks":[]})"},
      {"empty value skips the checks", "",
       R"({"name":"a","validations":[{"type":"minLength","value":3}]})",
       R"({"valid":true,"checks":[]})"},
      {"length counts characters, not bytes", "ÄÖÜß",
       R"({"name":"a","validations":[{"type":"minLength","value":4},{"type":"maxLength","value":3}]})",
       R"({"valid":false,"checks":[{"type":"minLength","passes":true,"expected":4,"actual":4},)"
       R"({"type":"maxLength","passes":false,"expected":3,"actual":4}]})"},
      {"length value as a digit string with sign and spaces, echoed as written", "abc",
       R"({"name":"a","validations":[{"type":"minLength","value":" +3 "}]})",
       R"({"valid":true,"checks":[{"type":"minLength","passes":true,"expected":" +3 ","actual":3}]})"},
      {"a real length value is cut toward zero", "abc",
       R"({"name":"a","validations":[{"type":"maxLength","value":3.9}]})",
       R"({"valid":true,"checks":[{"type":"maxLength","passes":true,"expected":3.9,"actual":3}]})"},
      {"pattern is a search, not a whole match", "ab1",
       R"({"name":"a","validations":[{"type":"pattern","value":"\\d+"},{"type":"pattern","value":"^\\d+$"}]})",
       R"({"valid":false,"checks":[{"type":"pattern","passes":true,"pattern":"\\d+"},)"
       R"({"type":"pattern","passes":false,"pattern":"^\\d+$"}]})"},
      {"pattern is case-sensitive", "ABC",
       R"({"name":"a","validations":[{"type":"pattern","value":"abc"}]})",
       R"({"valid":false,"checks":[{"type":"pattern","passes":false,"pattern":"abc"}]})"},
      {"number checks on a text field are ignored", "abc",
       R"({"name":"a","validations":[{"type":"min","value":"x"}]})",
       R"({"valid":true,"checks":[]})"},
      {"number read from a currency amount, actual always real", "₹ 1,500",
       R"({"name":"a","type":"number","validations":[{"type":"min","value":1000},{"type":"max","value":"1400"}]})",
       R"({"valid":false,"checks":[{"type":"min","passes":true,"expected":1000,"actual":1500.0},)"
       R"({"type":"max","passes":false,"expected":"1400","actual":1500.0}]})"},
      {"equals passes within a hundredth", "100.005",
       R"({"name":"a","type":"number","validations":[{"type":"equals","value":100}]})",
       R"({"valid":true,"checks":[{"type":"equals","passes":true,"expected":100,"actual":100.005}]})"},
      {"equals fails at a hundredth", "100.01",
       R"({"name":"a","type":"number","validations":[{"type":"equals","value":"100"}]})",
       R"({"valid":false,"checks":[{"type":"equals","passes":false,"expected":"100","actual":100.01}]})"},
      {"check value in Arabic-Indic digits with an underscore", "5",
       R"({"name":"a","type":"number","validations":[{"type":"max","value":"١_٠"}]})",
       R"({"valid":true,"checks":[{"type":"max","passes":true,"expected":"١_٠","actual":5.0}]})"},
      {"all occurrences read as one number", "1,500\n2,000",
       R"({"name":"a","type":"number","validations":[{"type":"min","value":1}]})",
       R"({"valid":true,"checks":[{"type":"min","passes":true,"expected":1,"actual":15002000.0}]})"},
      {"unreadable number fails every check, whatever its type", "Rs.1500",
       R"({"name":"a","type":"number","validations":[{"type":"min","value":1},{"type":"pattern","value":"x"},{"value":2}]})",
       R"({"valid":false,"checks":[{"type":"min","passes":false,"error":"Could not parse as number"},)"
       R"({"type":"pattern","passes":false,"error":"Could not parse as number"},)"
       R"({"type":null,"passes":false,"error":"Could not parse as number"}]})"},
      {"a number beyond the range of reals is unreadable", "1e999",
       R"({"name":"a","type":"number","validations":[{"type":"min","value":1}]})",
       R"({"valid":false,"checks":[{"type":"min","passes":false,"error":"Could not parse as number"}]})"},
      {"another field type ignores its checks", "abc",
       R"({"name":"a","type":null,"validations":[{"type":"minLength","value":9}]})",
       R"({"valid":true,"checks":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(dump_json(validate_field_value(c.value, parse(c.field))), c.expected);
  }
}

TEST(ValidateFieldValue, RefusesMalformedChecks) {
  struct Case {
    const char* why;
    const char* field;
  };
  // Length bounds accept a whole number written as text but not "3.5", although the JSON number
  // 3.9 is accepted and cut to 3 in the table above. Booleans are refused as well, so true is not
  // taken as 1.
  const Case cases[] = {
      {"check that is not an object", R"({"validations":["minLength"]})"},
      {"validations that are not a list", R"({"validations":{"type":"min"}})"},
      {"length value that is not a number",
       R"({"validations":[{"type":"minLength","value":"abc"}]})"},
      {"length value missing", R"({"validations":[{"type":"maxLength"}]})"},
      {"length value a real written as text",
       R"({"validations":[{"type":"minLength","value":"3.5"}]})"},
      {"length value a flag", R"({"validations":[{"type":"minLength","value":true}]})"},
      {"pattern that does not compile", R"({"validations":[{"type":"pattern","value":"("}]})"},
      {"pattern that Python refuses", R"({"validations":[{"type":"pattern","value":"a\\z"}]})"},
      {"pattern that is not a string", R"({"validations":[{"type":"pattern","value":5}]})"},
      {"bound that is not a number",
       R"({"type":"number","validations":[{"type":"min","value":"x"}]})"},
      {"bound that is infinity in words",
       R"({"type":"number","validations":[{"type":"max","value":"inf"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The value "150" is neither empty nor unreadable as a number. An empty value would skip the
    // checks, and an unreadable one would give failed entries before a bad bound was looked at, so
    // in both cases nothing would be thrown.
    EXPECT_THROW(validate_field_value("150", parse(c.field)), MalformedRulesError);
  }
}

TEST(ValidateFieldValue, PatternThatHitsTheMatchLimitFails) {
  const Json field = parse(R"({"validations":[{"type":"pattern","value":"(a+)+$"}]})");
  // The 40 a can be divided among the nested repeats in a huge number of ways, and the "!" makes
  // every one of them fail at the end anchor. Reaching the limit must give a check that does not
  // pass, neither an exception nor an endless search.
  const Json result = validate_field_value(std::string(40, 'a') + "!", field);
  EXPECT_EQ(dump_json(result),
            R"({"valid":false,"checks":[{"type":"pattern","passes":false,"pattern":"(a+)+$"}]})");
}

// ---- display names ----

TEST(DisplayName, UnderscoresThenTitleCase) {
  struct Case {
    const char* name;
    const char* expected;
  };
  // Any letter that follows a non-letter is raised and the others are lowered, so "2nd" becomes
  // "2Nd", "o'neil" becomes "O'Neil" and "HRA" becomes "Hra". The Greek row also needs the
  // lower-case sigma form used at the end of a word.
  const Case cases[] = {
      {"gross_salary", "Gross Salary"},
      {"PF amount", "Pf Amount"},
      {"HRA", "Hra"},
      {"net_pay_2nd", "Net Pay 2Nd"},
      {"o'neil", "O'Neil"},
      {"ÉCOLE_fee", "École Fee"},
      {"ΟΔΟΣ_x", "Οδος X"},
      {"a-b c", "A-B C"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display_name(c.name), c.expected);
  }
}

// ---- the report ----

TEST(ValidateText, MissingTextIsAnErrorObject) {
  // A null text is reported in the returned object, not thrown, so callers need to look for the
  // error member.
  EXPECT_EQ(dump_json(validate_text(nullptr, Json())),
            R"({"error":"Input text must be a string"})");
}

TEST(ValidateText, NoRulesGivesOnlySummaryAndPreview) {
  // "héllo" is 5 characters but 6 bytes, and the summary counts characters. Every section is
  // present even when empty, in this fixed order, so readers of a report need not test for missing
  // members.
  const std::string expected =
      R"({"summary":{"length":5},"validations":{},"contains":[],"not_contains":[],)"
      R"("extractions":{},"extraction_log":[],"pdf_text_preview":"héllo"})";
  // Null, a list and a string all act like an empty object here. Only members inside a rules
  // object can be malformed.
  for (const Json& rules : {Json(), Json::array({1}), Json("rules"), Json::object()}) {
    SCOPED_TRACE(dump_json(rules));
    EXPECT_EQ(dump_json(validate_text(std::string("héllo"), rules)), expected);
  }
}

TEST(ValidateText, PreviewHoldsTheFirstThousandCharacters) {
  const std::string text = repeat("é", 1500);
  const Json report = validate_text(text, Json());
  // The text is 3000 bytes long. The length covers the whole text even though the preview stops
  // after 1000 characters, which are 2000 bytes here.
  EXPECT_EQ(report["summary"]["length"], 1500);
  EXPECT_EQ(report["pdf_text_preview"], repeat("é", 1000));
}

TEST(ValidateText, InvalidUtf8IsReadWithReplacementCharacters) {
  const Json report = validate_text(std::string("ab\xff"), Json());
  EXPECT_EQ(report["summary"]["length"], 3);
  // The three bytes EF BF BD are U+FFFD, the replacement character. It stands for the one bad byte
  // and counts as one character, which makes the length 3.
  EXPECT_EQ(report["pdf_text_preview"], "ab\xEF\xBF\xBD");
}

// Windows and positions count characters of 2, 3 and 4 bytes as one each
// (a count of bytes, or a cut inside a character, would show here).
TEST(ValidateText, PositionsAndWindowsCountCharactersNotBytes) {
  // The label starts at 20 + 25 = 45. The whole text is 45 + 15 + 150 + 1 + 17 = 228 characters.
  const std::string text = repeat("é", 20) + repeat("😀", 25) + "Invoice No: A1 " +
                           repeat("€", 150) + "\nSigned by Ann Lee";
  const Json rules = parse(R"({"validations":{"signed":true,"must_contain":["invoice"]},
      "fields":[{"name":"inv","lookFor":"Invoice No"}]})");
  const Json report = validate_text(text, rules);
  EXPECT_EQ(report["summary"]["length"], 228);
  EXPECT_EQ(report["validations"]["signed"]["snippet"], repeat("€", 29) + "\nSigned by Ann Lee");
  // Forty characters back from 45 is position 5, which drops 5 of the 20 é. "Invoice" ends at 52,
  // so the window runs to 92; the label and value text ends at 60, leaving room for 32 euro signs.
  EXPECT_EQ(report["contains"][0]["snippet"],
            repeat("é", 15) + repeat("😀", 25) + "Invoice No: A1 " + repeat("€", 32));
  EXPECT_EQ(report["extractions"]["Inv"], "A1 " + repeat("€", 150));
  const Json& log = report["extraction_log"][0];
  EXPECT_EQ(log["match_position"], 45);
  // The context starts at 0 because fewer than 100 characters come before the label. It ends at
  // 155, which is 100 after the end of "Invoice No" at 55, so 95 euro signs follow the 60
  // characters before them.
  EXPECT_EQ(log["context"],
            repeat("é", 20) + repeat("😀", 25) + "Invoice No: A1 " + repeat("€", 95));
}

TEST(ValidateText, MalformedRulesGiveTheErrorObject) {
  struct Case {
    const char* why;
    const char* rules;
  };
  const Case cases[] = {
      {"validations that are not an object", R"({"validations":["signed"]})"},
      {"a field name that is not a string", R"({"fields":[{"name":5}]})"},
      {"a rule text that is not a string", R"({"must_contain":[{"text":true}]})"},
      {"a malformed field check",
       R"({"fields":[{"name":"a","validations":[{"type":"minLength","value":"x"}]}]})"},
      {"an invalid check pattern",
       R"({"fields":[{"name":"a","validations":[{"type":"pattern","value":"[a"}]}]})"},
      {"a look-for text that is not a string", R"({"fields":[{"name":"a","lookFor":7}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The text gives field "a" a value that is not empty. The malformed checks are therefore
    // really read, since checks on an empty value are skipped.
    const Json report = validate_text(std::string("a: value"), parse(c.rules));
    ASSERT_TRUE(report.is_object());
    // The error replaces the whole report: no partly filled sections may stand beside it. The
    // ASSERT lines stop the test before the member is read from something that lacks it.
    ASSERT_EQ(report.size(), 1u);
    ASSERT_TRUE(report.contains("error"));
    EXPECT_TRUE(report["error"].is_string());
    EXPECT_FALSE(report["error"].get<std::string>().empty());
  }
}

// The messages logged at `level` on "NorvexValidator" while `work` runs.
template <typename Work>
std::vector<std::string> validator_messages(std::string_view level, Work&& work) {
  ::testing::internal::CaptureStdout();
  work();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string tag = "[" + std::string(level) + "] NorvexValidator - ";
  std::vector<std::string> messages;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    // A last line without a line break still counts; its end is taken as the end of the output.
    if (end == std::string::npos) end = out.size();
    const std::string_view line(out.data() + start, end - start);
    // Only lines carrying both the level and the logger name are kept, and the text before the tag
    // is dropped. A message that spans several lines would keep only its first.
    if (const std::size_t at = line.find(tag); at != std::string_view::npos) {
      std::string message(line.substr(at + tag.size()));
      if (!message.empty() && message.back() == ' ') message.pop_back();  // empty context
      messages.push_back(message);
    }
    start = end + 1;
  }
  return messages;
}

TEST(ValidateText, MalformedRulesAreLoggedOnce) {
  const auto errors = validator_messages(
      "ERROR", [] { validate_text(std::string("x"), parse(R"({"validations":5})")); });
  // ASSERT is needed here because the next check reads errors[0], which does not exist if nothing
  // was logged.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            "validate_text exception: norvex::MalformedRulesError: The member validations must "
            "be an object, not 5");
}

TEST(ValidateText, LogsAMissingText) {
  const auto errors = validator_messages("ERROR", [] { validate_text(nullptr, Json()); });
  EXPECT_EQ(errors, std::vector<std::string>{"validate_text: input text is not a string"});
}

TEST(ValidateText, LogsEachBetweenFieldsOccurrenceAndEntry) {
  // An occurrence that is missing and one that is null must be logged differently: the first falls
  // back to "first", the second is shown as None. The "last" strategy field must log neither line.
  const Json rules = parse(R"({"fields":[
      {"name":"ref","strategy":"between","occurrence":"last"},
      {"name":"x","strategy":"between"},
      {"name":"y","strategy":"between","occurrence":null},
      {"name":"z","strategy":"last"}]})");
  std::vector<std::string> lines;
  for (const std::string& m :
       validator_messages("INFO", [&] { validate_text(std::string("Ref: A\n"), rules); })) {
    // These messages are logged at INFO and carry "DEBUG: " as part of their text, so the level
    // alone does not pick them out from other INFO messages.
    if (m.starts_with("DEBUG: ")) lines.push_back(m);
  }
  ASSERT_EQ(lines.size(), 6u);  // two per between field, none for the others
  EXPECT_EQ(lines[0], "DEBUG: Between field 'ref' - using occurrence: last");
  EXPECT_TRUE(lines[1].starts_with("DEBUG: Processing between field 'ref': {")) << lines[1];
  EXPECT_EQ(lines[2], "DEBUG: Between field 'x' - using occurrence: first");
  EXPECT_TRUE(lines[3].starts_with("DEBUG: Processing between field 'x': {")) << lines[3];
  EXPECT_EQ(lines[4], "DEBUG: Between field 'y' - using occurrence: None");
  EXPECT_TRUE(lines[5].starts_with("DEBUG: Processing between field 'y': {")) << lines[5];
}

TEST(ValidateText, APlainStringFieldIsTheObjectWithThatNameFirstAndText) {
  const std::string text = "Code: A1\nCode: B2\n";
  // Dumps of whole reports are compared, so the short form must match the full object in its log
  // entry and checks as well as in the extracted value. Both give A1, the first of the two codes.
  const Json as_string = validate_text(text, parse(R"({"fields":["Code"]})"));
  const Json as_object = validate_text(
      text, parse(R"({"fields":[{"name":"Code","strategy":"first","type":"text"}]})"));
  EXPECT_EQ(dump_json(as_string), dump_json(as_object));
  EXPECT_EQ(dump_json(as_string["extraction_log"]),
            R"([{"field_name":"Code","look_for_text":"Code","strategy":"first",)"
            R"("extracted_value":"A1","found":true,"validation":{"valid":true,"checks":[]}}])");
}

TEST(ValidateText, FieldEntriesThatNameNoFieldAreSkipped) {
  // Only the last entry names a usable field, through "field" in place of "name". The others have
  // an empty name, are of the computed type or are not objects, and they must leave neither an
  // extraction nor a log entry, nor turn the report into an error.
  const Json rules = parse(
      R"({"fields":[{"name":""},{"field":""},{"name":"x","type":"computed"},5,null,true,[1],{"field":"Total"}]})");
  const Json report = validate_text(std::string("Total: 5"), rules);
  EXPECT_EQ(dump_json(report["extractions"]), R"({"Total":"5"})");
  EXPECT_EQ(report["extraction_log"].size(), 1u);
}

// The engine runs on a thread whose stack is only 1 MiB, over a long text.
TEST(ValidateText, RunsOnASmallStack) {
  std::string text;
  for (int i = 0; i < 2000; ++i)
    text += "Line " + std::to_string(i) + " Amount: " + std::to_string(i) + "\n";
  // The long stretch between START and END makes the marker search cross 260,000 characters, which
  // would use up a small stack if matching recursed once per character.
  text += "START " + repeat("filler words ", 20000) + " END\nSigned by Ann Lee";
  const Json rules = parse(R"({"validations":{"signed_and_dated":true},
      "fields":[{"name":"Amount","strategy":"all"},
                {"name":"Body","startMarker":"START","endMarker":"END"}]})");
  Json report;
  auto work = [&] { report = validate_text(text, rules); };
  // The report is filled in by the callback through a reference, so it is read only after the run
  // has returned true.
  ASSERT_TRUE(testing::run_on_small_stack(work));
  ASSERT_FALSE(report.contains("error"));
  EXPECT_EQ(report["validations"]["signed"]["result"], "Yes");
  // The "all" strategy joins its values with line breaks, in text order, so the first two amounts
  // give "0\n1\n".
  EXPECT_EQ(report["extraction_log"][0]["extracted_value"].get<std::string>().substr(0, 4),
            "0\n1\n");
  // Each "filler words " is 13 characters. One is taken off because the white space at the ends of
  // the extracted body is trimmed.
  EXPECT_EQ(report["extractions"]["Body"].get<std::string>().size(), 20000u * 13 - 1);
}

// A whole long document: 5 MB of text, 50 fields of every kind, every check.
TEST(ValidateText, CompletesOnAFiveMegabyteTextWithFiftyFields) {
  // The size check below depends on this number: 6000 blocks of 50 lines make about 5.34 million
  // bytes, just above the 5,242,880 required. With 5800 blocks the text would be too short.
  constexpr int kBlocks = 6000;
  std::string text = "BEGIN\n";
  for (int block = 0; block < kBlocks; ++block) {
    for (int k = 0; k < 50; ++k) {
      const std::string kk = (k < 10 ? "0" : "") + std::to_string(k);
      // Each value holds its block and its label, so 5999.45 can come only from label 45 in the
      // last block. A result therefore shows which occurrence was picked.
      text += "Label " + kk + ": " + std::to_string(block) + "." + kk + "\n";
    }
  }
  text += "FINISH\nSigned by Ann Lee on 01/02/2024\n";
  ASSERT_GT(text.size(), 5u << 20);
  Json fields = Json::array();
  for (int k = 0; k < 46; ++k) {
    const std::string kk = (k < 10 ? "0" : "") + std::to_string(k);
    Json f = {{"name", "f" + kk}, {"lookFor", "Label " + kk}, {"strategy", "last"}};
    if (k % 3 == 0) f["column"] = "Annual";
    // No value contains a z, so this pattern fails on each of them, after its overlapping
    // alternatives have given the matcher much to try.
    if (k % 3 == 1) f["validations"] = parse(R"([{"type":"pattern","value":"(a|.)*z$"}])");
    // The comma operator keeps both assignments under the one if. Split into two statements
    // without braces, the second would run for every field and replace the pattern checks.
    if (k % 3 == 2) f["type"] = "number", f["validations"] = parse(R"([{"type":"min","value":1}])");
    fields.push_back(f);
  }
  fields.push_back(parse(R"({"name":"body","startMarker":"BEGIN","endMarker":"FINISH"})"));
  // The "[newline]" end marker stands for a line break, so the value ends with its own line. Along
  // with the last occurrence, that gives 5999.49.
  fields.push_back(parse(R"({"name":"line","startMarker":"Label 49:","endMarker":"[newline]",
                             "strategy":"between","occurrence":"last"})"));
  fields.push_back(parse(R"({"name":"nowhere","startMarker":"BEGIN","endMarker":"NO END"})"));
  fields.push_back(parse(R"({"name":"absent","lookFor":"No Such Label"})"));
  const Json rules = {{"validate_signed_and_dated", true},
                      {"must_contain", "label 49: 5999.49"},
                      {"fields", fields},
                      {"calculations", parse(R"([{"name":"sum","formula":"f02 + f05"}])")}};
  const Json report = validate_text(text, rules);
  ASSERT_FALSE(report.contains("error"));
  // The 46 label fields, the 4 fields added after them and the calculation give one entry each,
  // including the two fields that find nothing.
  EXPECT_EQ(report["extraction_log"].size(), 51u);
  EXPECT_EQ(report["validations"]["signed"]["result"], "Yes");
  EXPECT_EQ(report["validations"]["dated"]["date"], "01/02/2024");
  EXPECT_EQ(report["contains"][0]["result"], "Yes");
  EXPECT_EQ(report["extractions"]["F00"], "5999.00");  // one column: unchanged
  EXPECT_EQ(report["extractions"]["F45"], "5999.45");
  EXPECT_EQ(report["extraction_log"][1]["validation"]["valid"], false);  // the pattern fails
  EXPECT_EQ(report["extractions"]["Line"], "5999.49");
  EXPECT_EQ(report["extractions"]["Nowhere"], "");
  EXPECT_EQ(report["extractions"]["Absent"], "");
  // Fields f02 and f05 both fall in the k % 3 == 2 group, so they are number fields that the
  // formula can add.
  EXPECT_EQ(report["extractions"]["Sum"], "11998.07");  // 5999.02 + 5999.05
  const std::string body = report["extractions"]["Body"].get<std::string>();
  // Line breaks inside a block between markers become single spaces, so the lines of the text run
  // together in the extracted body.
  EXPECT_TRUE(body.starts_with("Label 00: 0.00 Label 01: 0.01 "));
  EXPECT_TRUE(body.ends_with("Label 49: 5999.49"));
}

TEST(ValidateText, ManyThreadsGiveTheSameReport) {
  const std::string text = "Invoice No: 77\nDate 01/02/2024\nSigned by Ann Lee\nTotal: 1,500\n";
  const Json rules = parse(R"({"validate_signed_and_dated":true,"must_contain":"invoice",
      "fields":["Invoice No",{"name":"Total","type":"number","validations":[{"type":"min","value":1}]}],
      "calculations":[{"name":"twice","formula":"Total * 2"}]})");
  // The reference report is made before any thread starts. The text and rules are then only read,
  // so a differing dump points to state shared inside the validator.
  const std::string expected = dump_json(validate_text(text, rules));
  std::vector<std::thread> threads;
  // Each thread adds only to its own element, so no lock is needed. The element type matters:
  // vector<bool> packs its flags together, and threads writing to neighbouring ones would race.
  std::vector<int> same(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 20; ++k) same[t] += dump_json(validate_text(text, rules)) == expected;
    });
  }
  // All threads are joined before the counts are read. Each count must be 20, one for every run
  // whose dump equalled the reference.
  for (auto& th : threads) th.join();
  for (int s : same) EXPECT_EQ(s, 20);
}

// ---- rule-engine cases: tests/cases/NAME/{text.txt, rules.json, expected.json} ----

TEST(RuleEngineCases, EachCaseGivesItsExpectedReport) {
  const std::filesystem::path root = std::filesystem::path(NORVEX_SOURCE_DIR) / "tests" / "cases";
  std::vector<std::filesystem::path> folders;
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    if (entry.is_directory()) folders.push_back(entry.path());
  }
  // The order in which a directory is listed is unspecified, so sorting makes runs and their
  // failure output repeatable.
  std::sort(folders.begin(), folders.end());
  // Without this check, a missing set of case folders would let the loop run zero times and the
  // test pass.
  ASSERT_FALSE(folders.empty());
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder.filename().string());
    const std::string text = testing::read_file(folder / "text.txt");
    const Json rules = parse(testing::read_file(folder / "rules.json"));
    const Json expected = parse(testing::read_file(folder / "expected.json"));
    const JsonStyle style{.indent = 2};
    // The expected file is parsed and dumped again, so its own spacing does not matter. Dumping
    // both sides with an indent of 2 puts members on separate lines, which makes a difference in a
    // long report easier to find.
    EXPECT_EQ(dump_json(validate_text(text, rules), style), dump_json(expected, style));
  }
}

}  // namespace
}  // namespace norvex
