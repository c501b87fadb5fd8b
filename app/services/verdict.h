// A document's verdict: Pass, Warn or Fail, with the rules that failed and
// why. A rules document asks for a verdict when it uses any of these members:
// `required` on a field, `severity` on a field, a field check, a text rule, a
// page-count rule or an assertion, `signed_severity` or `dated_severity` in
// `validations`, or `assertions`. Without them nothing here runs, and every
// report and result file stays as it was.
//
// This module owns the assertions of the report (evaluated over the fields
// and calculations of validate_text) and the rules the report shows as
// failed; the batch's result table adds the document checks it makes itself
// and writes the verdict into its rows (app/tasks/result_table.h).
// Stateless and thread-safe; never throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/services/condition.h"
#include "app/utils/json.h"

namespace norvex {

enum class Severity { error, warning };

// The severity an entry's `severity` member gives: "warning" (in any case,
// blanks around allowed) is a warning, any other text an error; `fallback`
// when the member is absent or not a text.
Severity severity_of(const Json& entry, Severity fallback = Severity::error);
// The same for the member's value itself (`validations.signed_severity`).
Severity severity_value(const Json& value, Severity fallback = Severity::error);
// "error" or "warning".
std::string_view severity_name(Severity severity);

// Whether `rules` uses any member that asks for a verdict (see above).
bool uses_verdict(const Json& rules);

// The report's "assertions": one entry per element of the rules' `assertions`
// that is an object with a non-empty text `expression`, evaluated over the
// report's "extractions" (fields read with their locale where they name one,
// calculations as written). Each entry holds, in order: "name" (the
// assertion's `name`, else its expression), "expression", "result" ("Pass",
// "Fail", "Not evaluated" or "Error"), "severity", "message" (null for
// "Pass") and "values" (each name used, with its number or null). Null when
// the rules hold no such element.
Json evaluate_assertions(const Json& rules, const Json& report);

// What an assertion's expression and tolerance look like under `rules`,
// before any document is read: the problem of the expression (with its
// place) or of the tolerance, if any, and the names the expression uses. The
// names are those of the rules' fields and calculations, as written and as
// shown.
struct AssertionCheck {
  std::optional<ExpressionProblem> problem;
  std::string tolerance_problem;  // "" when the tolerance is fine (or absent)
  std::vector<std::string> names_used;
};
AssertionCheck check_assertion(std::string_view expression, const Json& tolerance,
                               const Json& rules);

// One rule that did not hold: a label (the field, check or assertion), a
// message that says why, and how much it counts.
struct FailedRule {
  std::string rule;     // "Invoice Number", "Totals add up", "Signed"
  std::string message;  // "Invoice Number not found", "not evaluated: VAT was not found"
  Severity severity = Severity::error;
  bool not_evaluated = false;  // an assertion that lacked values: never a pass
  bool operator==(const FailedRule&) const = default;
};

// Which of the report's document checks the batch's result table replaces by
// its own (its signature and date columns; its one must-contain and one
// must-not-contain column, which stand for the first rule of each list).
struct TableChecks {
  bool signature = false;
  bool date = false;
  bool first_must_contain = false;
  bool first_must_not_contain = false;
};

// The rules of `report` (validate_text's, under `rules`) that failed, in the
// report's order: the document checks not in `table`, then per field its
// being required and its checks, then the assertions. A report that could
// not be built ({"error": ...}) fails as a whole.
std::vector<FailedRule> report_failures(const Json& report, const Json& rules,
                                        const TableChecks& table = {});

// The verdict of a document whose failed rules are `failed`: "Fail" when one
// of error severity failed (an assertion that could not be evaluated counts
// as a warning), "Warn" when only warnings did, "Pass" when none.
std::string verdict_of(const std::vector<FailedRule>& failed);

// The failed rules in one line, for a table cell: each as its message (after
// its label and ": " unless the message begins with the label), warnings
// marked " (warning)", joined by "; ". Empty when none failed.
std::string failed_rules_text(const std::vector<FailedRule>& failed);

}  // namespace norvex
