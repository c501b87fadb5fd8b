// validate_text with a locale in the rules, and date fields.
#include <gtest/gtest.h>

#include <string>

#include "app/services/locale_date.h"
#include "app/services/validator.h"
#include "app/utils/json.h"

namespace norvex {
namespace {

Json parse(const char* json) { return Json::parse(json); }

// The check results of the report's field entries, in order.
std::vector<std::string> checks_of(const Json& report) {
  std::vector<std::string> out;
  for (const Json& entry : report["extraction_log"]) {
    // An entry without checks is skipped, so an index in the result need not equal the index of
    // the field in the rules.
    if (entry.contains("validation")) out.push_back(dump_json(entry["validation"]));
  }
  return out;
}

// In de-DE the point groups and the comma is the decimal mark, so 1.234,56 reads as 1234.56 and
// lies between 1000 and 1300. 1,234,56 has two commas and is no number: its check fails with a
// reason and carries neither "expected" nor "actual", while the rest of the report is still built.
TEST(LocaleRules, NumberChecksReadTheDocumentsLocale) {
  const std::string text = "Rechnung 17\nGesamtbetrag: 1.234,56 \u20AC\nSkonto: 1,234,56\n";
  const Json rules = parse(R"({"locale": "de-DE", "fields": [
      {"name": "total", "lookFor": "Gesamtbetrag", "type": "number",
       "validations": [{"type": "min", "value": 1000}, {"type": "max", "value": 1300}]},
      {"name": "discount", "lookFor": "Skonto", "type": "number",
       "validations": [{"type": "min", "value": 0}]}]})");
  EXPECT_EQ(
      checks_of(validate_text(text, rules)),
      (std::vector<std::string>{
          R"({"valid":true,"checks":[{"type":"min","passes":true,"expected":1000,"actual":1234.56},)"
          R"({"type":"max","passes":true,"expected":1300,"actual":1234.56}]})",
          R"({"valid":false,"checks":[{"type":"min","passes":false,)"
          R"("error":"Could not parse as number","reason":"two decimal separators"}]})"}));
}

// Neither amount is written the German way: the first groups with a comma, the second with an
// apostrophe, and both use a decimal point. Both equal 1234.5 only if the field's own tag is used
// in place of the document's de-DE.
TEST(LocaleRules, AFieldsLocaleOverridesTheDocuments) {
  const std::string text = "Total: 1,234.50\nBetrag: CHF 1'234.50\n";
  const Json rules = parse(R"({"locale": "de-DE", "fields": [
      {"name": "total", "lookFor": "Total", "type": "number", "locale": "en-GB",
       "validations": [{"type": "equals", "value": 1234.5}]},
      {"name": "betrag", "lookFor": "Betrag", "type": "number", "locale": "de-CH",
       "validations": [{"type": "equals", "value": 1234.5}]}]})");
  const Json report = validate_text(text, rules);
  for (const Json& entry : report["extraction_log"]) {
    EXPECT_TRUE(entry["validation"]["valid"].get<bool>()) << dump_json(entry);
  }
}

TEST(LocaleRules, AnUnknownOrMalformedLocaleEndsTheReportNamingTheTag) {
  struct Case {
    const char* rules;
    const char* error;
  };
  // Three ways to fail: a well-formed tag that names no known locale, a value that is not a string
  // (shown in the message as bare 5, without quotes), and an underscore where the tag needs a
  // hyphen. The last sits on a field, so the message names that field.
  const Case cases[] = {
      {R"({"locale": "xx-YY", "fields": ["a"]})",
       "Invalid locale of the rules: unknown locale 'xx-YY'"},
      {R"({"locale": 5})",
       "Invalid locale of the rules: 5 is not a BCP 47 locale tag such as de-DE"},
      {R"({"fields": [{"name": "total", "locale": "de_DE"}]})",
       "Invalid locale of field 'total': 'de_DE' is not a BCP 47 locale tag such as de-DE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    const Json rules = parse(c.rules);
    // The whole dump is compared, so the error object must stand alone, with no partial report
    // beside it.
    EXPECT_EQ(dump_json(validate_text(std::string("total 5"), rules)),
              dump_json(Json{{"error", c.error}}));
    EXPECT_EQ(rules_locale_problem(rules), std::optional<std::string>(c.error));
  }
}

// An empty string, null and false count as not set, and rules that are an array have no members to
// look at. The last document does set a locale, a good one, which gives no problem either.
TEST(LocaleRules, UnsetLocaleMembersAreNoLocale) {
  for (const char* rules : {R"({"locale": ""})", R"({"locale": null})",
                            R"({"fields": [{"name": "a", "locale": false}]})", R"([1])",
                            R"({"fields": [{"name": "a", "locale": "fr-CH"}]})"}) {
    SCOPED_TRACE(rules);
    EXPECT_EQ(rules_locale_problem(parse(rules)), std::nullopt);
  }
}

// From 12 March to 5 April 2024 is 24 days (19 left in March, then 5), which meets both the limit
// of 30 and the range 20 to 25. The other field is found by its name or its display name, and also
// when it comes later in the list, as invoice_date does here. 5 April misses the maximum of 4
// April by one day. 31 February fails twice: in the delivery field's own check, and in the
// days_after check that refers to it, whose error names that field.
TEST(DateFields, ChecksBoundsAndTheDaysAfterAnotherDateField) {
  const std::string text =
      "Rechnungsdatum: 12. M\u00E4rz 2024\nF\u00E4llig am: 05.04.2024\nLieferung: 31.02.2024\n";
  const Json rules = parse(R"({"locale": "de-DE", "fields": [
      {"name": "due", "lookFor": "F\u00E4llig am", "type": "date", "validations": [
        {"type": "days_after", "field": "invoice_date", "max": 30},
        {"type": "days_after", "field": "Invoice Date", "min": 20, "max": 25},
        {"type": "min", "value": "2024-04-01"},
        {"type": "max", "value": "2024-04-04"}]},
      {"name": "invoice_date", "lookFor": "Rechnungsdatum", "type": "date",
       "validations": [{"type": "days_after", "field": "delivery", "max": 10}]},
      {"name": "delivery", "lookFor": "Lieferung", "type": "date",
       "validations": [{"type": "max", "value": "today"}]}]})");
  EXPECT_EQ(
      checks_of(validate_text(text, rules)),
      (std::vector<std::string>{
          R"({"valid":false,"checks":[)"
          R"({"type":"days_after","passes":true,"field":"invoice_date","max":30,"actual":24},)"
          R"({"type":"days_after","passes":true,"field":"Invoice Date","min":20,"max":25,"actual":24},)"
          R"({"type":"min","passes":true,"expected":"2024-04-01","actual":"2024-04-05"},)"
          R"({"type":"max","passes":false,"expected":"2024-04-04","actual":"2024-04-05"}]})",
          R"({"valid":false,"checks":[{"type":"days_after","passes":false,"field":"delivery",)"
          R"("max":10,"error":"'delivery' holds no date: 31 February does not exist"}]})",
          R"({"valid":false,"checks":[{"type":"max","passes":false,)"
          R"("error":"Could not read as date","reason":"31 February does not exist"}]})"}));
}

// Bounds can be relative to the current day, with or without spaces around the sign. The dates in
// the text lie far from it on either side, so the outcomes don't depend on when the test runs.
TEST(DateFields, TodayBoundsFollowTheClock) {
  const std::string text = "Datum: 01.01.2000\nSpäter: 01.01.2999\n";
  const Json rules = parse(R"({"locale": "de-DE", "fields": [
      {"name": "past", "lookFor": "Datum", "type": "date", "validations": [
        {"type": "max", "value": "today"}, {"type": "min", "value": "today-3650"}]},
      {"name": "later", "lookFor": "Später", "type": "date", "validations": [
        {"type": "max", "value": "today + 30"}]}]})");
  const Json report = validate_text(text, rules);
  const Json& past = report["extraction_log"][0]["validation"]["checks"];
  EXPECT_TRUE(past[0]["passes"].get<bool>());
  // The report gives the day that "today" stood for, so a reader can tell later which bound was
  // applied.
  EXPECT_EQ(past[0]["expected_date"], iso_date(today_local()));
  EXPECT_FALSE(past[1]["passes"].get<bool>());
  EXPECT_FALSE(report["extraction_log"][1]["validation"]["valid"].get<bool>());
}

// 13 can't be a month, so 13/05/2024 is 13 May, and it passes a minimum of that same day: the
// bound is inclusive. 05/12/2024 may be 12 May or 5 December. Both are after the minimum of 1
// January, so the failure comes from the doubt about the day and not from the bound.
TEST(DateFields, WithoutALocaleOnlyDatesThatLeaveNoDoubtAreRead) {
  const std::string text = "A: 13/05/2024\nB: 05/12/2024\n";
  const Json rules = parse(R"({"fields": [
      {"name": "a", "lookFor": "A", "type": "date", "validations": [{"type": "min", "value": "2024-05-13"}]},
      {"name": "b", "lookFor": "B", "type": "date", "validations": [{"type": "min", "value": "2024-01-01"}]}]})");
  const Json report = validate_text(text, rules);
  EXPECT_TRUE(report["extraction_log"][0]["validation"]["valid"].get<bool>());
  EXPECT_EQ(report["extraction_log"][1]["validation"]["checks"][0]["reason"],
            "the day could be either number: the date needs a locale");
}

// A fault in the rules ends the whole report, unlike an unreadable date in the text, which only
// fails its check. The text holds a good date, so the error can come only from the check. The last
// case names the existing field d, which leaves "soon" as its one fault.
TEST(DateFields, MalformedDateChecksEndTheReport) {
  for (const char* check :
       {R"({"type": "min", "value": "tomorrow"})", R"({"type": "max", "value": "2024-02-30"})",
        R"({"type": "min", "value": 20240101})", R"({"type": "days_after", "field": "nowhere"})",
        R"({"type": "days_after"})", R"({"type": "days_after", "field": "d", "max": "soon"})"}) {
    SCOPED_TRACE(check);
    const Json rules =
        parse((std::string(R"({"fields": [{"name": "d", "type": "date", "validations": [)") +
               check + "]}]}")
                  .c_str());
    EXPECT_TRUE(validate_text(std::string("d: 2024-05-12"), rules).contains("error"));
  }
}

}  // namespace
}  // namespace norvex

namespace norvex {
namespace {

// The formula uses the display name Net: 1000 * 1.19 = 1190, entered under both the display name
// and the raw name of the calculation. A typed field with an unreadable or missing value is
// present as null, while the untyped note, read from the same label as discount, is left out.
TEST(NormalisedValues, StandBesideTheExtractionsAndInTheLog) {
  const std::string text =
      "Netto: 1.000,00 \u20AC\nSkonto: 1,234,56\nDatum: 12. M\u00E4rz 2024\nVom 05.04.2024\n";
  const Json rules = parse(R"({"locale": "de-DE", "validations": {"dated": true}, "fields": [
      {"name": "net", "lookFor": "Netto", "type": "number"},
      {"name": "discount", "lookFor": "Skonto", "type": "number"},
      {"name": "note", "lookFor": "Skonto"},
      {"name": "missing", "lookFor": "Nirgends", "type": "number"},
      {"name": "date", "lookFor": "Datum", "type": "date"}],
      "calculations": [{"name": "gross", "formula": "Net * 1.19"}]})");
  const Json report = validate_text(text, rules);
  std::vector<std::string> members;
  for (const auto& [key, value] : report.items()) members.push_back(key);
  // The order of the members is part of what is checked: "normalised" stands between the
  // extractions and the log.
  EXPECT_EQ(members, (std::vector<std::string>{"summary", "validations", "contains", "not_contains",
                                               "extractions", "normalised", "extraction_log",
                                               "pdf_text_preview"}));
  EXPECT_EQ(dump_json(report["normalised"]),
            R"({"Net":1000,"Discount":null,"Missing":null,"Date":"2024-03-12",)"
            R"("Gross":1190,"gross":1190})");
  EXPECT_EQ(report["extractions"]["Gross"], "1.190,00\u00A0\u20AC");
  const Json& log = report["extraction_log"];
  EXPECT_EQ(log[0]["normalised_value"], 1000);
  EXPECT_EQ(log[1]["unreadable_reason"], "two decimal separators");
  EXPECT_FALSE(log[2].contains("normalised_value"));  // a text field has no number
  EXPECT_TRUE(log[3]["normalised_value"].is_null());
  EXPECT_FALSE(log[3].contains("unreadable_reason"));  // not found is not unreadable
  // Calculations are logged after the five fields, so index 5 is the formula's entry.
  EXPECT_EQ(log[5]["normalised_value"], 1190);
  // The date check's first date ("März" is no month it knows) is read in the locale.
  EXPECT_EQ(report["validations"]["dated"]["date"], "05.04.2024");
  EXPECT_EQ(report["validations"]["dated"]["normalised_date"], "2024-04-05");
}

// A field of several values has each one normalised, so that each line of
// the result table holds its own.
TEST(NormalisedValues, AFieldOfSeveralValuesHasEachValueNormalised) {
  const std::string text =
      "Position: 1.234,56 \u20AC\nPosition: 99,00 \u20AC\nPosition: 1,234,56\n"
      "Lieferung: 2. Mai 2024\nLieferung: 31.02.2024\n";
  const Json rules = parse(R"({"locale": "de-DE", "fields": [
      {"name": "item", "lookFor": "Position:", "type": "number", "strategy": "all"},
      {"name": "delivery", "lookFor": "Lieferung:", "type": "date", "strategy": "all"},
      {"name": "first", "lookFor": "Position:", "type": "number"}]})");
  const Json report = validate_text(text, rules);
  EXPECT_EQ(report["extractions"]["Item"], "1.234,56 \u20AC\n99,00 \u20AC\n1,234,56");
  EXPECT_EQ(dump_json(report["normalised"]),
            R"({"Item":[1234.56,99,null],"Delivery":["2024-05-02",null],"First":1234.56})");
  const Json& log = report["extraction_log"];
  EXPECT_EQ(dump_json(log[0]["normalised_value"]), "[1234.56,99,null]");
  EXPECT_EQ(log[0]["unreadable_reason"], "line 3: two decimal separators");
  EXPECT_EQ(log[1]["unreadable_reason"], "line 2: 31 February does not exist");
  EXPECT_FALSE(log[2].contains("unreadable_reason"));
}

TEST(NormalisedValues, FormulaResultsTakeTheDocumentsCurrencyFormat) {
  struct Case {
    const char* locale;
    const char* text;
    const char* formula;
    const char* result;
  };
  // The result takes its currency from the operand that has one, and its form from the locale and
  // not from the input: de-CH turns the typed apostrophe into U+2019, and fr-CH writes amounts of
  // money with a decimal point though the text used a comma. In en-IN 1000000 + 234567.5 is
  // grouped as 12,34,567.50, and yen get no decimals. The last two cases have no currency, so 2000
  // is written without decimals.
  const Case cases[] = {
      {"de-DE", "A: 1.000,50 \u20AC\nB: 234", "A + B", "1.234,50\u00A0\u20AC"},
      {"de-CH", "A: CHF 1'000.25\nB: 234.25", "A + B", "CHF\u00A01\u2019234.50"},
      {"fr-CH", "A: 1 000,25 CHF\nB: 234,25", "A + B", "1\u202F234.50\u00A0CHF"},
      {"en-IN", "A: Rs.10,00,000\nB: 2,34,567.5", "A + B", "\u20B912,34,567.50"},
      {"ja-JP", "A: 1,000\u5186\nB: 234", "A + B", "\uFFE51,234"},
      {"de-DE", "A: 1.000,5\nB: 2", "A / B", "500,25"},
      {"de-DE", "A: 1.000\nB: 2", "A * B", "2.000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " " + c.formula);
    const Json rules =
        Json{{"locale", c.locale},
             {"fields", Json::array({Json{{"name", "A"}, {"type", "number"}},
                                     Json{{"name", "B"}, {"type", "number"}}})},
             {"calculations", Json::array({Json{{"name", "r"}, {"formula", c.formula}}})}};
    const Json report = validate_text(std::string(c.text), rules);
    EXPECT_EQ(report["extractions"]["R"], c.result);
  }
}

// The field's locale serves only to read its value: 1.000,50 is 1000.5, and adding 2 gives 1002.5.
// The result is then written in the form used without a document locale, with the sign in front, a
// comma for grouping and no decimals.
TEST(NormalisedValues, AFieldsLocaleAloneKeepsTheServicesResultForm) {
  const Json rules = parse(R"({"fields": [{"name": "A", "locale": "de-DE"}, {"name": "B"}],
      "calculations": [{"name": "r", "formula": "A + B"}]})");
  const Json report = validate_text(std::string("A: 1.000,50 \u20AC\nB: 2"), rules);
  EXPECT_EQ(report["extractions"]["R"], "\u20AC 1,002");
  // With no locale on the document and no typed field, the report has no "normalised" member at
  // all, rather than an empty one.
  EXPECT_FALSE(report.contains("normalised"));
}

}  // namespace
}  // namespace norvex
