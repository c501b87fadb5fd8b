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
    if (entry.contains("validation")) out.push_back(dump_json(entry["validation"]));
  }
  return out;
}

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
    EXPECT_EQ(dump_json(validate_text(std::string("total 5"), rules)),
              dump_json(Json{{"error", c.error}}));
    EXPECT_EQ(rules_locale_problem(rules), std::optional<std::string>(c.error));
  }
}

TEST(LocaleRules, UnsetLocaleMembersAreNoLocale) {
  for (const char* rules : {R"({"locale": ""})", R"({"locale": null})",
                            R"({"fields": [{"name": "a", "locale": false}]})", R"([1])",
                            R"({"fields": [{"name": "a", "locale": "fr-CH"}]})"}) {
    SCOPED_TRACE(rules);
    EXPECT_EQ(rules_locale_problem(parse(rules)), std::nullopt);
  }
}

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
  EXPECT_EQ(past[0]["expected_date"], iso_date(today_local()));
  EXPECT_FALSE(past[1]["passes"].get<bool>());
  EXPECT_FALSE(report["extraction_log"][1]["validation"]["valid"].get<bool>());
}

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
