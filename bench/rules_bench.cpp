// The rule engine on a whole long document: a 500,000-character text with
// 20 look-for fields, 3 between-marker fields (one spanning most of the
// text), every document check, field checks and calculations. Prints the
// time of one validate_text call on one core and its ratio to a plain
// std::string::find scan for the same labels and markers over the same text,
// measured in the same run; then the same rules with a locale on the document
// and on every field (amounts read as de-DE writes them, formulas written in
// its currency format) against the run without. The target is under one
// second for both. Last, the same rules with 10 assertions and a required
// field added, their report's failed rules and verdict included, against the
// run without them: the assertions and the verdict are to cost under 5% more.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/services/validator.h"
#include "app/services/verdict.h"
#include "app/utils/json.h"
#include "app/utils/text.h"
#include "bench/bench_support.h"

namespace {

using norvex::Json;
using norvex::bench::Clock;

constexpr int kLabels = 20;

std::string label(int k) { return "Item Label " + std::to_string(k); }

// Pay-slip-like pages: labelled amounts, a table per page, dates, prose.
std::string make_text(std::size_t target) {
  std::string text = "EMPLOYMENT RECORD\nSummary Start\n";
  std::size_t length = norvex::count_code_points(text);
  const auto add = [&](const std::string& piece) {
    text += piece;
    length += norvex::count_code_points(piece);
  };
  int page = 0;
  while (length < target) {
    ++page;
    add("Page " + std::to_string(page) + " issued on 12/03/2024 for the month of March\n");
    for (int k = 0; k < kLabels; ++k) {
      add(label(k) + ": ₹ " + std::to_string(1000 + k * 17 + page) + ",500  note " +
          std::to_string(k) + "\n");
    }
    add("[TABLE_1]\n\tMonthly\tAnnual\nBasic\t₹ 25,000\t₹ 3,00,000\nHRA\t₹ 10,000\t₹ 1,20,000\n");
    add("Remarks: the employee named above is entitled to the amounts shown within the "
        "period. Ref begin section " +
        std::to_string(page) + " text of the section ref end\n");
  }
  add("Summary End\nSigned by Asha Rao, Authorised Signatory\n");
  return text;
}

// `locale`: the tag given to the document and every field, or none.
Json make_rules(const char* locale = nullptr) {
  Json fields = Json::array();
  for (int k = 0; k < kLabels; ++k) {
    Json f = {{"name", "field_" + std::to_string(k)}, {"lookFor", label(k)}};
    if (locale != nullptr) f["locale"] = locale;
    f["strategy"] = k % 3 == 0 ? "all" : (k % 3 == 1 ? "last" : "first");
    if (k % 4 == 0) f["column"] = "last";
    if (k % 2 == 0) {
      f["type"] = "number";
      f["validations"] = Json::array({Json{{"type", "min"}, {"value", 1}}});
    } else {
      f["validations"] = Json::array({Json{{"type", "pattern"}, {"value", "\\d"}},
                                      Json{{"type", "maxLength"}, {"value", 100}}});
    }
    fields.push_back(f);
  }
  fields.push_back({{"name", "summary"},
                    {"strategy", "between"},
                    {"startMarker", "Summary Start"},
                    {"endMarker", "Summary End"}});
  fields.push_back({{"name", "refs"},
                    {"strategy", "between"},
                    {"occurrence", "all"},
                    {"startMarker", "ref begin"},
                    {"endMarker", "ref end"}});
  fields.push_back({{"name", "missing_end"},
                    {"strategy", "between"},
                    {"startMarker", "Remarks:"},
                    {"endMarker", "No Such Marker"}});
  if (locale != nullptr) {
    for (std::size_t i = kLabels; i < fields.size(); ++i) fields[i]["locale"] = locale;
  }
  Json rules =
      Json{{"validations",
            {{"signed_and_dated", true},
             {"must_contain", {{"text", "authorised signatory"}}},
             {"must_not_contain", {{"text", "VOID", "case_sensitive", true}}}}},
           {"must_contain", Json::array()},
           {"fields", fields},
           {"calculations",
            Json::array({Json{{"name", "total"}, {"formula", "Field 1 + Field 2 * 10%"}}})}};
  if (locale != nullptr) rules["locale"] = locale;
  return rules;
}

// The same rules with 10 assertions over the fields and the calculation (some
// compare, some combine, one is never evaluated: its field holds several
// values) and a required field.
Json with_assertions(Json rules) {
  rules["fields"][1]["required"] = true;
  const char* const kExpressions[] = {
      "Field 1 > 0",
      "Field 2 + Field 4 >= Field 6",
      "Total == Field 1 + Field 2 * 10%",
      "Field 8 != 0 and Field 10 > 1",
      "round(Field 14 / 3, 1) <= Field 14",
      "Field 16 < 1e9 or Field 18 > 0",
      "not Field 5 == Field 7",
      "0 < Field 11 < 1000000",
      "max(Field 13, Field 17) >= min(Field 13, Field 17)",
      "Field 0 + Field 3 == Field 9",  // Field 0 holds every value: not evaluated
  };
  Json assertions = Json::array();
  int k = 0;
  for (const char* expression : kExpressions) {
    Json a = {{"name", "check " + std::to_string(k)}, {"expression", expression}};
    if (k % 3 == 0) a["tolerance"] = k % 2 == 0 ? Json(0.01) : Json("1%");
    if (k % 4 == 1) a["severity"] = "warning";
    assertions.push_back(std::move(a));
    ++k;
  }
  rules["assertions"] = std::move(assertions);
  return rules;
}

// The reference: every label and marker located by std::string::find, all
// occurrences, over the same text.
std::size_t plain_scan(const std::string& text) {
  std::vector<std::string> needles;
  for (int k = 0; k < kLabels; ++k) needles.push_back(label(k));
  for (const char* m : {"Summary Start", "Summary End", "ref begin", "ref end",
                        "Remarks:", "No Such Marker", "authorised signatory", "VOID"}) {
    needles.emplace_back(m);
  }
  std::size_t hits = 0;
  for (const std::string& n : needles) {
    for (std::size_t at = text.find(n); at != std::string::npos; at = text.find(n, at + 1)) ++hits;
  }
  return hits;
}

using norvex::bench::best_seconds;

}  // namespace

int main() {
  const std::string text = make_text(500000);
  const Json rules = make_rules();
  std::size_t hits = 0;
  const double reference = best_seconds(5, [&] { hits = plain_scan(text); });
  Json report;
  const double engine = best_seconds(3, [&] { report = norvex::validate_text(text, rules); });
  if (report.contains("error")) {
    std::printf("report failed: %s\n", report["error"].get<std::string>().c_str());
    return 1;
  }
  std::size_t found = 0;
  for (const Json& e : report["extraction_log"]) found += e.value("found", false) ? 1 : 0;
  std::printf("rules_bench: text %zu characters, %zu fields found of %zu log entries\n",
              norvex::count_code_points(text), found, report["extraction_log"].size());
  std::printf("validate_text: %.3f s (target < 1 s)\n", engine);
  std::printf("plain find scan of the same labels (%zu hits): %.4f s\n", hits, reference);
  std::printf("ratio validate_text / plain scan: %.1f\n", engine / reference);

  const Json with_locale = make_rules("de-DE");
  Json localised;
  const double in_locale =
      best_seconds(3, [&] { localised = norvex::validate_text(text, with_locale); });
  if (localised.contains("error")) {
    std::printf("report failed: %s\n", localised["error"].get<std::string>().c_str());
    return 1;
  }
  std::size_t normalised = 0;
  for (const auto& [name, value] : localised["normalised"].items())
    normalised += value.is_null() ? 0 : 1;
  std::printf(
      "validate_text with de-DE on the document and every field: %.3f s (target < 1 s), "
      "%zu values read\n",
      in_locale, normalised);
  std::printf("ratio with locale / without: %.2f\n", in_locale / engine);

  // The whole run with and without them, interleaved so that a change of the
  // machine's speed touches both alike; then the work they add alone (the
  // assertions over the report, its failed rules and verdict), measured
  // many times over, which a busy machine disturbs far less.
  const Json asserting = with_assertions(rules);
  Json checked;
  std::string verdict;
  double without = 1e9;
  double with = 1e9;
  for (int round = 0; round < 7; ++round) {
    without =
        std::min(without, best_seconds(1, [&] { report = norvex::validate_text(text, rules); }));
    with = std::min(with, best_seconds(1, [&] {
                      checked = norvex::validate_text(text, asserting);
                      verdict = norvex::verdict_of(norvex::report_failures(checked, asserting));
                    }));
  }
  const double assertions =
      best_seconds(50, [&] { (void)norvex::evaluate_assertions(asserting, report); });
  const double verdicts = best_seconds(
      50, [&] { verdict = norvex::verdict_of(norvex::report_failures(checked, asserting)); });
  std::size_t evaluated = 0;
  for (const Json& a : checked["assertions"]) evaluated += a["result"] != "Not evaluated" ? 1 : 0;
  const double extra = (assertions + verdicts) / without * 100;
  std::printf(
      "with 10 assertions (%zu evaluated) and the verdict (%s): %.4f s, without: %.4f s "
      "(%+.1f%%, as noisy as the machine)\n",
      evaluated, verdict.c_str(), with, without, (with - without) / without * 100);
  std::printf("the assertions alone: %.3f ms, the failed rules and verdict: %.3f ms\n",
              assertions * 1000, verdicts * 1000);
  std::printf("assertions and verdict cost: %.2f%% of validate_text (target < 5%%)\n", extra);
  if (engine >= 1.0 || in_locale >= 1.0) return 2;
  return extra < 5.0 ? 0 : 3;
}
