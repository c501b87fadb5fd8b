/*
 * Tests the verdict code in three layers. Hand-built failed rules and small rules documents pin
 * down verdict_of, failed_rules_text, severity_of and uses_verdict. Invoice texts then go through
 * validate_text, whose report already holds the assertion entries, and report_failures, verdict_of
 * and failed_rules_text are run on that report in this order. The last tests look at the log
 * entries of required fields and at how failed rules are matched with their severities. Tables of
 * cases carry a `why` that names the failing case in the output.
 */
#include "app/services/verdict.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "app/services/validator.h"
#include "app/utils/json.h"

namespace norvex {
namespace {}  // namespace

// GoogleTest finds this by argument-dependent lookup, so it has to stand in FailedRule's own
// namespace and not in the unnamed one. Without it a failed comparison would print the raw bytes
// of the struct.
void PrintTo(const FailedRule& f, std::ostream* os) {
  *os << "{" << f.rule << " | " << f.message << " | " << severity_name(f.severity)
      << (f.not_evaluated ? " | not evaluated" : "") << "}";
}

namespace {

// Dereferences the result without a test, so the literals passed in must be valid JSON.
Json parse(const char* text) { return *parse_json_bounded(text); }

// The message does not matter to verdict_of; these helpers vary only what it looks at, the
// severity and the flag.
FailedRule error_rule(const char* rule) { return {rule, "failed", Severity::error}; }
FailedRule warning_rule(const char* rule) { return {rule, "failed", Severity::warning}; }
// Takes the severity as a parameter because the tests must show that it makes no difference once
// an assertion was not evaluated.
FailedRule not_evaluated(const char* rule, Severity severity) {
  return {rule, "not evaluated: VAT was not found", severity, /*not_evaluated=*/true};
}

// The rule under test has two parts: an evaluated error gives "Fail" in any position, and an
// unevaluated assertion gives "Warn" even with error severity.
TEST(VerdictOf, FailsOnAnErrorWarnsOnWarningsAndWhatWasNotEvaluated) {
  struct Case {
    const char* why;
    std::vector<FailedRule> failed;
    const char* expected;
  };
  // The error stands between two warnings in one case and after an unevaluated assertion in
  // another, so code that looked only at the first or last rule would not get through.
  const Case cases[] = {
      {"nothing failed", {}, "Pass"},
      {"one error", {error_rule("a")}, "Fail"},
      {"one warning", {warning_rule("a")}, "Warn"},
      {"warnings only", {warning_rule("a"), warning_rule("b")}, "Warn"},
      {"an error among warnings", {warning_rule("a"), error_rule("b"), warning_rule("c")}, "Fail"},
      {"an error assertion not evaluated is never a pass",
       {not_evaluated("a", Severity::error)},
       "Warn"},
      {"a warning assertion not evaluated", {not_evaluated("a", Severity::warning)}, "Warn"},
      {"not evaluated beside an error",
       {not_evaluated("a", Severity::error), error_rule("b")},
       "Fail"},
      {"not evaluated beside a warning",
       {warning_rule("a"), not_evaluated("b", Severity::error)},
       "Warn"},
  };
  for (const Case& c : cases) {
    // Adds the case's description to any failure reported inside the loop body.
    SCOPED_TRACE(c.why);
    EXPECT_EQ(verdict_of(c.failed), c.expected);
  }
}

// Covers the three ways an item is changed: the label left out, the label put in front, and the
// text made fit for one line.
TEST(FailedRulesText, NamesEachRuleOnceOnOneLine) {
  // The third message holds both "; " and a line break: they become ", " and a blank, so the "; "
  // left in the result stand between items only.
  const std::vector<FailedRule> failed = {
      {"Invoice Number", "Invoice Number not found", Severity::error},
      {"Totals add up", "Subtotal + VAT == Total Due is false: 119.0 against 120.0",
       Severity::error},
      {"Limit", "too high; call the\nsupplier", Severity::warning},
  };
  EXPECT_EQ(failed_rules_text(failed),
            "Invoice Number not found; Totals add up: Subtotal + VAT == Total Due is false: 119.0 "
            "against 120.0; Limit: too high, call the supplier (warning)");
  // No failed rules give an empty cell, not a word such as "Pass".
  EXPECT_EQ(failed_rules_text({}), "");
}

TEST(SeverityOf, ReadsWarningAndTakesEverythingElseForAnError) {
  // Blanks and capitals around the word are ignored.
  EXPECT_EQ(severity_of(parse(R"({"severity": " Warning "})")), Severity::warning);
  EXPECT_EQ(severity_of(parse(R"({"severity": "error"})")), Severity::error);
  // A near miss is an error and not a warning, so a typing mistake cannot weaken a rule.
  EXPECT_EQ(severity_of(parse(R"({"severity": "warn"})")), Severity::error);
  // With the member absent the fallback is returned; it is a warning here because the default
  // would hide whether it was used.
  EXPECT_EQ(severity_of(parse(R"({})"), Severity::warning), Severity::warning);
  // A number is treated like an absent member, not like an unknown text, so it gives the fallback
  // too.
  EXPECT_EQ(severity_of(parse(R"({"severity": 2})"), Severity::warning), Severity::warning);
}

// The false cases matter as much as the true ones: rules that ask for no verdict must keep their
// reports as they were.
TEST(UsesVerdict, OnlyForTheMembersThatAskForOne) {
  struct Case {
    const char* why;
    const char* rules;
    bool expected;
  };
  // The first case uses signature, page count, text rules, field checks and calculations together,
  // none with a severity, and still expects false. The others each bring in a single member that
  // decides the answer.
  const Case cases[] = {
      {"rules of every other member", R"({"validations": {"signed": true, "page_count":
        {"operator": ">=", "value": 1}, "must_contain": {"text": "x"}}, "fields": [{"name": "a",
        "type": "number", "validations": [{"type": "min", "value": 1}]}], "calculations":
        [{"name": "c", "formula": "1 + 1"}]})",
       false},
      {"no rules", "null", false},
      {"an assertions member that is no list", R"({"assertions": "check the totals"})", false},
      {"assertions without an expression", R"({"assertions": [{"name": "x"}, 5, {"expression":
        " "}]})",
       false},
      {"an assertion", R"({"assertions": [{"expression": "a > 1"}]})", true},
      {"a required field", R"({"fields": ["x", {"name": "a", "required": true}]})", true},
      {"a field's severity", R"({"fields": [{"name": "a", "severity": "warning"}]})", true},
      {"a field check's severity", R"({"fields": [{"name": "a", "validations": [{"type":
        "minLength", "value": 1, "severity": "warning"}]}]})",
       true},
      {"a text rule's severity", R"({"validations": {"must_not_contain": [{"text": "x",
        "severity": "warning"}]}})",
       true},
      {"a top-level text rule's severity", R"({"must_contain": {"text": "x", "severity":
        "error"}})",
       true},
      {"a page count's severity", R"({"validations": {"page_count": {"value": 1, "severity":
        "warning"}}})",
       true},
      {"the signature's severity", R"({"validations": {"signed": true, "signed_severity":
        "warning"}})",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(uses_verdict(parse(c.rules)), c.expected);
  }
}

// ---- an invoice through the rule engine ----

Json invoice_rules() {
  // Two assertions of different weight: the first has a tolerance and error severity by default,
  // the second no name, so that its expression serves as its label, and a severity of warning.
  // `Total Due` is required while `Subtotal` and `VAT` are not.
  return parse(R"({
    "fields": [
      {"name": "Invoice Number", "required": true},
      {"name": "Subtotal", "type": "number"},
      {"name": "VAT", "type": "number", "validations": [{"type": "min", "value": 0}]},
      {"name": "Total Due", "type": "number", "required": true}
    ],
    "assertions": [
      {"name": "Totals add up", "expression": "Subtotal + VAT == Total Due", "tolerance": 0.01},
      {"expression": "Total Due <= 10000", "severity": "warning"}
    ]
  })");
}

// A null amount leaves its whole line out, which is how a missing field is made; "n/a" instead
// gives a field that is found but holds no number.
std::string invoice(const char* subtotal, const char* vat, const char* total) {
  std::string text = "INVOICE\nInvoice Number: INV-001\n";
  if (subtotal) text += std::string("Subtotal: ") + subtotal + "\n";
  if (vat) text += std::string("VAT: ") + vat + "\n";
  if (total) text += std::string("Total Due: ") + total + "\n";
  return text;
}

// Follows each invoice from its text to the table cell, so the entry's result, its message, the
// verdict and the joined line are checked on the same report.
TEST(EvaluateAssertions, JudgesEachInvoiceAndSaysWhy) {
  struct Case {
    const char* why;
    std::string text;
    const char* first_result;
    Json first_message;
    const char* second_result;
    const char* verdict;
    const char* failed_rules;
  };
  // In the second case the sum is 119.00 against 119.01, exactly the tolerance of 0.01, so the
  // limit itself still passes. A missing total fails through `required`, while "n/a" meets
  // `required` and leaves just two unevaluated assertions, hence "Warn". In the last, 11000 + 1000
  // equals 12000, but 12000 exceeds 10000.
  const Case cases[] = {
      {"totals that add up", invoice("100.00", "19.00", "119.00"), "Pass", nullptr, "Pass", "Pass",
       ""},
      {"a cent off is within the tolerance", invoice("100.00", "19.00", "119.01"), "Pass", nullptr,
       "Pass", "Pass", ""},
      {"totals that do not add up", invoice("100.00", "19.00", "120.00"), "Fail",
       "Subtotal + VAT == Total Due is false: 119.0 against 120.0 (tolerance 0.01)", "Pass", "Fail",
       "Totals add up: Subtotal + VAT == Total Due is false: 119.0 against 120.0 (tolerance "
       "0.01)"},
      {"a missing total", invoice("100.00", "19.00", nullptr), "Not evaluated",
       "not evaluated: Total Due was not found", "Not evaluated", "Fail",
       "Total Due not found; Totals add up: not evaluated: Total Due was not found; Total Due <= "
       "10000: not evaluated: Total Due was not found (warning)"},
      {"a total that is no number", invoice("100.00", "19.00", "n/a"), "Not evaluated",
       "not evaluated: Total Due holds no number ('n/a')", "Not evaluated", "Warn",
       "Totals add up: not evaluated: Total Due holds no number ('n/a'); Total Due <= 10000: not "
       "evaluated: Total Due holds no number ('n/a') (warning)"},
      {"only the warning fails", invoice("11000.00", "1000.00", "12000.00"), "Pass", nullptr,
       "Fail", "Warn", "Total Due <= 10000 is false: 12000.0 against 10000 (warning)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Json report = validate_text(c.text, invoice_rules());
    // Stops the test here if the member is absent, since the next line reads it from a const
    // report.
    ASSERT_TRUE(report.contains("assertions")) << report.dump();
    const Json& a = report["assertions"];
    // Guards the two indexes used below.
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0]["result"], c.first_result);
    EXPECT_EQ(a[0]["message"], c.first_message);
    EXPECT_EQ(a[1]["result"], c.second_result);
    // The rules are passed again because the severities of fields and checks are looked up in
    // them, not in the report.
    const std::vector<FailedRule> failed = report_failures(report, invoice_rules());
    EXPECT_EQ(verdict_of(failed), c.verdict);
    EXPECT_EQ(failed_rules_text(failed), c.failed_rules);
  }
}

TEST(EvaluateAssertions, WritesTheEntryInItsOrder) {
  const Json report = validate_text(invoice("100.00", "19.00", "120.00"), invoice_rules());
  // 100 + 19 is compared with 120, a gap of 1 against a tolerance of 0.01. The values are listed
  // under the names the expression uses, as reals.
  EXPECT_EQ(report["assertions"][0], parse(R"j({
    "name": "Totals add up", "expression": "Subtotal + VAT == Total Due", "result": "Fail",
    "severity": "error",
    "message": "Subtotal + VAT == Total Due is false: 119.0 against 120.0 (tolerance 0.01)",
    "values": {"Subtotal": 100.0, "VAT": 19.0, "Total Due": 120.0}})j"));
  // The report's members stand as before, the assertions after them.
  std::vector<std::string> keys;
  // Collects the keys in the order the report holds them; comparing with a list checks that order
  // as well as the names.
  for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"summary", "validations", "contains", "not_contains",
                                            "extractions", "extraction_log", "pdf_text_preview",
                                            "assertions"}));
}

// The document's locale applies to fields without one, and a field's own locale overrides it.
TEST(EvaluateAssertions, ReadsAmountsInTheFieldsLocale) {
  // In de-DE the amounts read 1000 + 190 = 1190. `Menge` is en-US, so "1,234.5" is 1234.5 and its
  // double is 2469; the calculation's value is read back in the document's locale.
  const Json rules = parse(R"({
    "locale": "de-DE",
    "fields": [{"name": "Zwischensumme"}, {"name": "MwSt"}, {"name": "Gesamt"},
               {"name": "Menge", "locale": "en-US"}],
    "calculations": [{"name": "doppelt", "formula": "Menge * 2"}],
    "assertions": [{"expression": "Zwischensumme + MwSt == Gesamt"},
                   {"expression": "Menge == 1234.5 and doppelt == 2469"}]
  })");
  const Json report = validate_text(
      "Zwischensumme: 1.000,00 €\nMwSt: 190,00 €\nGesamt: 1.190,00 €\nMenge: 1,234.5\n", rules);
  // The assertions are dumped on failure because their messages say which value could not be read.
  EXPECT_EQ(report["assertions"][0]["result"], "Pass") << report["assertions"].dump();
  EXPECT_EQ(report["assertions"][1]["result"], "Pass") << report["assertions"].dump();
}

// Assertions may name a field as the rules write it, although the report keeps its value under the
// display name.
TEST(EvaluateAssertions, UsesFieldNamesAsWrittenAndCalculations) {
  // `sub_total` is found in the text through `lookFor`, and the formula calls it "Sub Total". 100
  // + 19 gives 119 for `gross`, which both halves of the assertion then test.
  const Json rules = parse(R"({
    "fields": [{"name": "sub_total", "lookFor": "Subtotal"}, {"name": "vat", "lookFor": "VAT"}],
    "calculations": [{"name": "gross", "formula": "Sub Total + Vat"}],
    "assertions": [{"expression": "sub_total + VAT == gross and Gross == 119"}]
  })");
  const Json report = validate_text(invoice("100.00", "19.00", "119.00"), rules);
  EXPECT_EQ(report["assertions"][0]["result"], "Pass") << report["assertions"].dump();
}

// One bad assertion must not stop the others: each gets an entry with its own message, whether it
// fails at parsing, at its tolerance or while being evaluated.
TEST(EvaluateAssertions, GivesEachBadAssertionItsOwnMessage) {
  // With Subtotal 100 and VAT 19, `division` divides by 19 - 19 = 0. `percent` compares 19 with
  // 18% of 100, which is 18; the gap of 1 lies within 6% of either side (1.08 or 1.14).
  const Json rules = parse(R"({
    "fields": [{"name": "Subtotal"}, {"name": "VAT"}],
    "assertions": [
      {"name": "typo", "expression": "Subtotl > 0"},
      {"name": "division", "expression": "Subtotal / (VAT - 19) > 1"},
      {"name": "tolerance", "expression": "VAT == 19", "tolerance": "a cent"},
      {"name": "percent", "expression": "VAT == Subtotal * 18%", "tolerance": "6%"},
      {"name": "fine", "expression": "VAT > 0", "message": "never shown"},
      {"name": "told", "expression": "VAT > 100", "message": "VAT looks low"}
    ]
  })");
  const Json report = validate_text(invoice("100.00", "19.00", "119.00"), rules);
  // The entries are read by position below, so the count is settled first.
  ASSERT_EQ(report["assertions"].size(), 6u);
  const auto message = [&](std::size_t i) { return report["assertions"][i]["message"]; };
  EXPECT_EQ(message(0),
            "cannot be checked: unknown name 'Subtotl' (did you mean 'Subtotal'?) at character 1");
  EXPECT_EQ(message(1), "cannot be evaluated: division by zero");
  EXPECT_EQ(message(2),
            "cannot be checked: the tolerance 'a cent' is not a number such as 0.01 or a "
            "percentage such as 1%");
  EXPECT_EQ(report["assertions"][3]["result"], "Pass");
  // A rule's own message belongs to a failure; on a pass the entry keeps null.
  EXPECT_EQ(message(4), nullptr);
  EXPECT_EQ(message(5), "VAT looks low");
  // Positions 3 and 4 are the two that pass, so they are left out.
  for (std::size_t i : {0, 1, 2, 5}) {
    EXPECT_NE(report["assertions"][i]["result"], "Pass");
  }
  // None of these assertions names a severity, so the failed ones count as errors.
  EXPECT_EQ(verdict_of(report_failures(report, rules)), "Fail");
}

TEST(EvaluateAssertions, AParagraphIsNoAmount) {
  // A value between markers may be a whole page; it is not read as a number.
  const Json rules = parse(R"({
    "fields": [{"name": "Notes", "startMarker": "Notes:", "endMarker": "End"}],
    "assertions": [{"expression": "Notes > 0"}]
  })");
  // The value between the markers is far beyond the 100 bytes that are read as an amount, although
  // it begins and ends with digits. Taking the 12 or the 34 for the value would be wrong.
  const std::string text = "Notes: 12 " + std::string(300, 'x') + " 34 End";
  const Json report = validate_text(text, rules);
  const std::string message = report["assertions"][0]["message"].get<std::string>();
  // Compares the beginning only, as the quoted text is cut after a fixed length.
  EXPECT_EQ(message.rfind("not evaluated: Notes holds no number ('12 xxx", 0), 0u) << message;
  // The mark before the closing quote shows that the quoted value was shortened.
  EXPECT_NE(message.find("…')"), std::string::npos) << message;
}

// No usable assertion means no "assertions" member at all, not an empty one.
TEST(EvaluateAssertions, LeavesRulesWithoutAssertionsAsTheyWere) {
  // The member is absent, an empty list, a text, and a list whose elements are a number and an
  // empty expression.
  for (const char* rules : {R"({"fields": ["VAT"]})", R"({"fields": ["VAT"], "assertions": []})",
                            R"({"fields": ["VAT"], "assertions": "see the manual"})",
                            R"({"fields": ["VAT"], "assertions": [7, {"expression": ""}]})"}) {
    SCOPED_TRACE(rules);
    EXPECT_FALSE(validate_text(invoice("1", "2", "3"), parse(rules)).contains("assertions"));
  }
}

// ---- a required field's entry of the extraction log ----

TEST(RequiredField, AMissingValueMakesTheEntryNotValidAndSaysWhy) {
  struct Case {
    const char* why;
    const char* field;
    const char* validation;
  };
  // The second case shows two things: a severity of warning does not make the entry valid, and a
  // minLength check leaves no entry when there is no value to measure. `required` set to false
  // behaves as if it were absent.
  const Case cases[] = {
      {"required and missing", R"({"name": "PO Number", "required": true})",
       R"({"valid": false, "checks": [], "reason": "PO Number not found"})"},
      {"required as a warning, with checks that cannot run on nothing",
       R"({"name": "PO Number", "required": true, "severity": "warning",
           "validations": [{"type": "minLength", "value": 3}]})",
       R"({"valid": false, "checks": [], "reason": "PO Number not found"})"},
      {"required and found", R"({"name": "Invoice Number", "required": true})",
       R"({"valid": true, "checks": []})"},
      {"not required", R"({"name": "PO Number"})", R"({"valid": true, "checks": []})"},
      {"required false", R"({"name": "PO Number", "required": false})",
       R"({"valid": true, "checks": []})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Json rules = Json::object();
    // A single field keeps the log to one entry, which is then read at index 0.
    rules["fields"] = Json::array({parse(c.field)});
    const Json report = validate_text(invoice("100.00", "19.00", "119.00"), rules);
    ASSERT_EQ(report["extraction_log"].size(), 1u) << report.dump();
    // Comparing the dumped texts also checks the order of the members, not just their values.
    EXPECT_EQ(report["extraction_log"][0]["validation"].dump(), parse(c.validation).dump());
  }
}

// ---- the rules the report shows as failed ----

TEST(ReportFailures, GivesEachFailedRuleItsSeverity) {
  // Two checks do not fit their field's type: `min` on the text field `Code` and `pattern` on the
  // number field `VAT`. They leave no log entry, so the checks after them must still find their
  // own severities.
  const Json rules = parse(R"({
    "validations": {"signed": true, "dated": true, "dated_severity": "warning",
                    "must_contain": [{"text": "INVOICE"}, {"text": "Bank", "severity": "warning"}],
                    "must_not_contain": {"text": "draft"}},
    "fields": [
      {"name": "PO Number", "required": true, "severity": "warning"},
      {"name": "Code", "lookFor": "Invoice Number", "severity": "warning",
       "validations": [{"type": "min", "value": 1}, {"type": "pattern", "value": "^X"},
                       {"type": "maxLength", "value": 3, "severity": "error"}]},
      {"name": "VAT", "type": "number",
       "validations": [{"type": "pattern", "value": "ignored for numbers"},
                       {"type": "max", "value": 10}]}
    ]
  })");
  // "DRAFT" meets the rule for "draft" because that rule does not ask for case to be respected.
  const Json report = validate_text(invoice("100.00", "19.00", "119.00") + "DRAFT copy\n", rules);
  // The order is part of what is tested: document checks, text rules, then the fields. INV-001 has
  // 7 characters against a limit of 3, and that check's own "error" wins over the field's
  // "warning".
  const std::vector<FailedRule> expected = {
      {"Signed", "no signature found", Severity::error},
      {"Dated", "no date found", Severity::warning},
      {"Contains \"Bank\"", "not found", Severity::warning},
      {"Does NOT Contain \"draft\"", "found", Severity::error},
      {"PO Number", "PO Number not found", Severity::warning},
      {"Code", "Code does not match the pattern ^X", Severity::warning},
      {"Code", "Code has 7 characters, more than 3", Severity::error},
      {"VAT", "VAT is 19.0, above the maximum 10", Severity::error},
  };
  EXPECT_EQ(report_failures(report, rules), expected);

  // The result table's own columns stand in for the first text rules and
  // the signature and date checks.
  const TableChecks table{true, true, true, true};
  const std::vector<FailedRule> left = report_failures(report, rules, table);
  // Of the 8 rules above, Signed, Dated and the "draft" rule drop out, which leaves 5.
  ASSERT_EQ(left.size(), 5u);
  // "Bank" is the second rule of its list, and the table's column stands for the first only, so it
  // stays.
  EXPECT_EQ(left[0].rule, "Contains \"Bank\"");
}

// A bare `error` without a `summary` becomes one failed rule of error severity, so such a document
// cannot end as "Pass".
TEST(ReportFailures, AReportThatCouldNotBeBuiltFails) {
  const std::vector<FailedRule> failed =
      report_failures(parse(R"({"error": "bad pattern"})"), parse(R"({"assertions": []})"));
  EXPECT_EQ(failed_rules_text(failed), "Rules: the rules could not be applied: bad pattern");
  EXPECT_EQ(verdict_of(failed), "Fail");
}

}  // namespace
}  // namespace norvex
