/*
 * Turns a rules document and the report built from it into assertion results, a list of failed
 * rules and one verdict. evaluate_assertions gathers the names an expression may use, then parses
 * and evaluates the assertions one by one; its result has to be in the report before
 * report_failures reads it. report_failures walks the report alongside the rules, because
 * severities of fields, checks and text rules stand in the rules or in the rule the report
 * repeats. Its list feeds both verdict_of and failed_rules_text. The one piece of shared state is
 * the AssertionNames of a single evaluation, which keeps values already read and points into the
 * report.
 */
#include "app/services/verdict.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "app/services/condition.h"
#include "app/services/formula.h"
#include "app/services/locale_number.h"
#include "app/services/validator.h"
#include "app/utils/text.h"

namespace norvex {
namespace {

// How much of an outside text (a value, a snippet) a message quotes.
constexpr std::size_t kQuotedValue = 40;

// Presence is what counts here, not the value: a `severity` of "error" asks for a verdict just as
// "warning" does.
bool has_severity(const Json& entry) { return entry.is_object() && is_set(entry, "severity"); }

// A text rule (or a list of them) with a severity of its own.
bool text_rules_have_severity(const Json& rules) {
  // A single rule of the list with a severity is enough for the whole list.
  if (rules.is_array()) {
    for (const Json& r : rules) {
      if (has_severity(r)) return true;
    }
    return false;
  }
  return has_severity(rules);
}

// The result is a reference, so the empty array is static and outlives the call. An absent member
// or one of another type makes a caller's loop run zero times.
const Json& array_member(const Json& object, std::string_view member) {
  static const Json kNone = Json::array();
  const Json& v = member_or_null(object, member);
  return v.is_array() ? v : kNone;
}

// The elements of `assertions` that are assertions: objects with a non-empty
// text expression.
std::vector<const Json*> assertion_entries(const Json& rules) {
  // The pointers lead into `rules`, which must stay alive and unchanged while they are used.
  std::vector<const Json*> out;
  for (const Json& a : array_member(rules, "assertions")) {
    const Json& e = member_or_null(a, "expression");
    // Elements may be numbers or texts, which the object test drops. The stripped text serves only
    // to see whether anything is left; the expression itself is later used as written.
    if (a.is_object() && e.is_string() && !strip(e.get_ref<const std::string&>()).empty()) {
      out.push_back(&a);
    }
  }
  return out;
}

// A field of the rules as the report lists it: its name as written (the
// log entry's field_name) and its entry.
struct RuleField {
  std::string name;
  const Json* entry;  // the `fields` element
};

// The `fields` elements that give the report a field, in order: a non-empty
// text, or an object with a text name (`name`, else `field`) that is not
// computed.
std::vector<RuleField> report_fields(const Json& rules) {
  std::vector<RuleField> out;
  for (const Json& f : array_member(rules, "fields")) {
    // An empty name is the mark for "gives the report no field": it is what an element of another
    // type, a nameless object or a computed field ends up with.
    std::string name;
    if (f.is_string()) {
      name = f.get<std::string>();
    } else if (f.is_object()) {
      // `name` comes first, and the break keeps `field` from replacing it. A `name` that is unset
      // or no text falls through to `field`.
      for (const char* member : {"name", "field"}) {
        const Json& n = member_or_null(f, member);
        if (is_set(n) && n.is_string()) {
          name = n.get<std::string>();
          break;
        }
      }
      if (member_or_null(f, "type") == "computed") name.clear();
    }
    // `f` is a reference to the array's own element, so its address stays good after the loop, as
    // long as the rules do.
    if (!name.empty()) out.push_back({std::move(name), &f});
  }
  return out;
}

// A JSON text is returned without quotes; other values go through plain_text.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : plain_text(v); }

std::string quoted_value(std::string_view text) {
  // Cut first: the text may be long.
  const std::string head = strip(utf8_prefix(text, kQuotedValue + 1));
  const std::string cut = utf8_prefix(head, kQuotedValue);
  return "'" + cut + (cut.size() < head.size() ? "…" : "") + "'";
}

std::string number_text(const FormulaNumber& n) {
  if (const auto* i = std::get_if<std::int64_t>(&n)) return std::to_string(*i);
  return format_real(std::get<double>(n));
}

// The locale tag that reads a field's numbers: its own `locale`, else the
// document's; "" for none.
std::string locale_tag_of(const Json& field, const Json& rules) {
  // The order is the precedence: the field's tag is returned before the document's is looked at. A
  // `locale` that is not a text is passed over, and a null `field` leaves just the document's.
  for (const Json* owner : {&field, &rules}) {
    const Json& tag = member_or_null(*owner, "locale");
    if (is_set(tag) && tag.is_string()) return tag.get<std::string>();
  }
  return "";
}

// ---- the names of assertions and their values ----

struct NamedValue {
  // Either `number` is set and `why` is empty, or `number` is empty and `why` says what to tell
  // the reader.
  std::optional<FormulaNumber> number;
  std::string why;  // when there is no number: "Total Due was not found"
};

// No amount is written with more characters than this; a longer value (a
// paragraph between two markers) holds no number and is not read through.
constexpr std::size_t kLongestAmount = 100;

// Reads one extracted value as a number or gives the reason it has none. The tests run from the
// broadest to the narrowest: nothing there, blank, several lines, too long, and only then the
// parsing.
NamedValue read_value(const std::string& name, const Json& value, const std::string& locale_tag,
                      bool calculation) {
  if (value.is_null()) {
    return {std::nullopt, name + (calculation ? " could not be computed" : " was not found")};
  }
  const std::string text = text_of(value);
  // This comes before the line break test, so a value made of nothing but blanks and line breaks
  // is "not found" rather than "several values".
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    return {std::nullopt, name + " was not found"};
  }
  if (text.find('\n') != std::string::npos) {
    return {std::nullopt, name + " holds several values (" + quoted_value(text) + ")"};
  }
  // The length is counted in bytes: 100 still goes on to be read, 101 does not.
  if (text.size() > kLongestAmount) {
    return {std::nullopt, name + " holds no number (" + quoted_value(text) + ")"};
  }
  // A locale decides alone. When read_amount finds no number, the text is not tried again with
  // extract_clean_number, which could take its separators for something else.
  if (!locale_tag.empty()) {
    const AmountReading r = read_amount(text, locale_tag);
    if (r.value && std::isfinite(*r.value)) return {*r.value, ""};
    return {std::nullopt, name + " holds no number in " + locale_tag + " (" + quoted_value(text) +
                              (r.reason.empty() ? "" : ": " + r.reason) + ")"};
  }
  const std::optional<double> n = extract_clean_number(text);
  if (n && std::isfinite(*n)) return {*n, ""};
  // A number was found but is not finite, so the message differs from the one for a text without a
  // number.
  if (n) return {std::nullopt, name + " holds a number too large to use"};
  return {std::nullopt, name + " holds no number (" + quoted_value(text) + ")"};
}

// The names an assertion may use and, read when an assertion first needs
// it, each one's value.
class AssertionNames {
 public:
  const std::vector<std::string>& names() const { return names_; }

  // Keeps the address of `value`, so callers must pass an element of the report and never a
  // temporary.
  void add(std::string name, const Json& value, std::string locale_tag, bool calculation) {
    names_.push_back(std::move(name));
    sources_.push_back({&value, std::move(locale_tag), calculation});
    // An empty optional means "not read yet", which is different from a NamedValue without a
    // number.
    values_.emplace_back();
  }

  // Reads on first use and returns the kept result afterwards, so assertions that share a name
  // parse its text once. A later add() may move the vector and make the returned reference dangle.
  const NamedValue& value(std::size_t i) {
    if (!values_[i]) {
      const Source& s = sources_[i];
      values_[i] = read_value(names_[i], *s.value, s.locale_tag, s.calculation);
    }
    return *values_[i];
  }

 private:
  struct Source {
    const Json* value;  // in the report's extractions
    std::string locale_tag;
    bool calculation;
  };
  std::vector<std::string> names_;
  std::vector<Source> sources_;
  std::vector<std::optional<NamedValue>> values_;
};

// Every name an assertion may use: each field's and calculation's name as
// written, then each key of the report's extractions not named yet (the
// display names).
AssertionNames assertion_names(const Json& rules, const Json& report) {
  // Earlier entries win: once a name is listed, later sources with the same name are skipped. The
  // result points into `report` and must not outlive it.
  AssertionNames out;
  const Json& extractions = member_or_null(report, "extractions");
  if (!extractions.is_object()) return out;
  const std::vector<RuleField> fields = report_fields(rules);
  // Calculations are written in the document's locale when it has one.
  const std::string document_locale = locale_tag_of(Json(), rules);
  // The field behind a display name: the later of two, whose value stands.
  auto field_shown_as = [&](const std::string& key) -> const Json* {
    const Json* found = nullptr;
    for (const RuleField& f : fields) {
      if (display_name(f.name) == key) found = f.entry;
    }
    return found;
  };
  auto listed = [&](const std::string& name) {
    return std::find(out.names().begin(), out.names().end(), name) != out.names().end();
  };
  // The expression may use the name as written, but the report stores the value under the display
  // name, so the value is looked up there. Two fields with one display name share a value, and its
  // locale then comes from the later field.
  for (const RuleField& f : fields) {
    const std::string shown = display_name(f.name);
    // The key is tested before it is read, because reading a missing key of a const object is not
    // allowed.
    if (listed(f.name) || !extractions.contains(shown)) continue;
    out.add(f.name, extractions[shown], locale_tag_of(*field_shown_as(shown), rules),
            /*calculation=*/false);
  }
  // Calculations are looked up by their written name, without display_name.
  for (const Json& c : array_member(rules, "calculations")) {
    const Json& name = member_or_null(c, "name");
    if (!name.is_string() || !is_set(name)) continue;
    const std::string written = name.get<std::string>();
    if (listed(written) || !extractions.contains(written)) continue;
    out.add(written, extractions[written], document_locale, /*calculation=*/true);
  }
  // What is left are keys not listed so far. A key with no field behind it counts as a
  // calculation, so a null value there reads "could not be computed".
  for (const auto& [key, value] : extractions.items()) {
    if (listed(key)) continue;
    const Json* field = field_shown_as(key);
    out.add(key, value, field ? locale_tag_of(*field, rules) : document_locale,
            /*calculation=*/field == nullptr);
  }
  return out;
}

// ---- one assertion ----

struct ToleranceReading {
  // When `problem` is not empty, the other two members mean nothing and the assertion is not
  // evaluated.
  Tolerance tolerance;
  std::string shown;    // "0.01", "1%"; "" for none
  std::string problem;  // why it cannot be used
};

// Accepts a number, a numeral in a text or a percentage. Absent is no problem: it returns the
// default tolerance with nothing to show.
ToleranceReading read_tolerance(const Json& v) {
  ToleranceReading r;
  if (v.is_null()) return r;
  // Built ahead of the branches because each way of refusing the value returns this same text.
  const std::string problem = "the tolerance " + literal_text(v) +
                              " is not a number such as 0.01 or a percentage such as 1%";
  if (v.is_number() && !v.is_boolean()) {
    const double d = v.get<double>();
    // Zero is allowed; negative and non-finite values are refused.
    if (!std::isfinite(d) || d < 0) return {{}, "", problem};
    r.tolerance.absolute = d;
    r.shown = plain_text(v);
    return r;
  }
  if (!v.is_string()) return {{}, "", problem};
  std::string text = strip(v.get<std::string>());
  // For "1%" the sign is taken off, "1" is read as 1, and the relative tolerance becomes 1 / 100 =
  // 0.01 while the message still shows "1%". The second strip lets "1 %" through as well.
  const bool percent = !text.empty() && text.back() == '%';
  if (percent) text = strip(std::string_view(text).substr(0, text.size() - 1));
  const std::optional<double> d = read_decimal_numeral(text);
  if (!d || !std::isfinite(*d) || *d < 0) return {{}, "", problem};
  if (percent) {
    r.tolerance.relative = *d / 100;
    r.shown = text + "%";
  } else {
    r.tolerance.absolute = *d;
    r.shown = text;
  }
  return r;
}

// Judges one assertion and returns its report entry. `a` must come from assertion_entries, which
// has made sure that `expression` is a text.
Json assertion_entry(const Json& a, AssertionNames& names) {
  const std::string expression = a["expression"].get<std::string>();
  const Json& name_member = member_or_null(a, "name");
  const std::string name = is_set(name_member) ? text_of(name_member) : expression;
  const Severity severity = severity_of(a);
  Json entry = Json::object();
  entry["name"] = name;
  entry["expression"] = expression;
  // "Error" is the starting value, so the early returns and the error state below need to set only
  // the message. Writing the members up front also gives every outcome the same members in the
  // same order.
  entry["result"] = "Error";
  entry["severity"] = std::string(severity_name(severity));
  entry["message"] = nullptr;
  entry["values"] = Json::object();

  // The tolerance is looked at before the expression, so when both are bad the message names the
  // tolerance.
  const ToleranceReading tolerance = read_tolerance(member_or_null(a, "tolerance"));
  if (!tolerance.problem.empty()) {
    entry["message"] = "cannot be checked: " + tolerance.problem;
    return entry;
  }
  auto parsed = Condition::parse(expression, names.names());
  if (const auto* problem = std::get_if<ExpressionProblem>(&parsed)) {
    entry["message"] = "cannot be checked: " + describe(*problem);
    return entry;
  }
  const Condition& condition = std::get<Condition>(parsed);
  // Only the names it uses are read.
  std::vector<std::optional<FormulaNumber>> values(names.names().size());
  for (std::size_t i : condition.names_used()) {
    values[i] = names.value(i).number;
    // A name without a number is still listed, with null, so the reader can see which value was
    // lacking.
    entry["values"][names.names()[i]] = values[i] ? Json(formula_real(*values[i])) : Json(nullptr);
  }
  const ConditionOutcome out = condition.evaluate(values, tolerance.tolerance);
  switch (out.state) {
    case ConditionOutcome::State::pass:
      entry["result"] = "Pass";
      break;
    case ConditionOutcome::State::fail: {
      entry["result"] = "Fail";
      const Json& message = member_or_null(a, "message");
      // The rule's own message replaces the whole explanation, numbers and tolerance included, and
      // is used for a failure only.
      if (is_set(message)) {
        entry["message"] = text_of(message);
        break;
      }
      std::string why = expression + " is false";
      // The two sides are shown only when the outcome carries both, as in "119.0 against 120.0".
      if (out.left && out.right) {
        why += ": " + number_text(*out.left) + " against " + number_text(*out.right);
      }
      if (!tolerance.shown.empty()) why += " (tolerance " + tolerance.shown + ")";
      entry["message"] = why;
      break;
    }
    case ConditionOutcome::State::not_evaluated: {
      entry["result"] = "Not evaluated";
      std::string why = "not evaluated: ";
      for (std::size_t k = 0; k < out.missing.size(); ++k) {
        if (k > 0) why += ", ";
        // Each missing name brings the reason read_value gave it. It was read above, so this takes
        // the kept result.
        why += names.value(out.missing[k]).why;
      }
      entry["message"] = why;
      break;
    }
    case ConditionOutcome::State::error:
      entry["message"] = "cannot be evaluated: " + out.error;
      break;
  }
  return entry;
}

// ---- failed rules of the report ----

std::string text_rule_label(const char* prefix, const Json& rule) {
  const Json& text = member_or_null(rule, "text");
  return std::string(prefix) + " \"" + (text.is_null() ? "" : text_of(text)) + "\"" +
         (is_set(rule, "case_sensitive") ? " (case-sensitive)" : "");
}

// A field check's entry of the report that did not pass, in words.
std::string check_message(const std::string& field, const Json& c) {
  const Json& type = member_or_null(c, "type");
  const std::string expected = text_of(member_or_null(c, "expected"));
  const std::string actual = text_of(member_or_null(c, "actual"));
  // An error entry is handled before the type, since the wordings below speak of a comparison that
  // was made.
  if (c.contains("error")) {
    std::string why = field + ": " + to_lower(text_of(c["error"]));
    if (is_set(c, "reason")) why += " (" + text_of(c["reason"]) + ")";
    return why;
  }
  if (type == "minLength") return field + " has " + actual + " characters, fewer than " + expected;
  if (type == "maxLength") return field + " has " + actual + " characters, more than " + expected;
  if (type == "pattern") {
    return field + " does not match the pattern " + text_of(member_or_null(c, "pattern"));
  }
  if (type == "min") return field + " is " + actual + ", below the minimum " + expected;
  if (type == "max") return field + " is " + actual + ", above the maximum " + expected;
  if (type == "equals") return field + " is " + actual + ", not " + expected;
  // For types without a wording of their own: the type, then the expected and actual values where
  // the entry has them.
  std::string why = field + " fails the check " + text_of(type);
  if (c.contains("expected")) why += " " + expected;
  if (c.contains("actual")) why += " (it is " + actual + ")";
  return why;
}

// Walks the log and the rules' fields in step, as the log carries the names and results and the
// rules carry the severities.
void add_field_failures(const Json& report, const Json& rules, std::vector<FailedRule>& out) {
  const std::vector<RuleField> fields = report_fields(rules);
  std::size_t next = 0;
  for (const Json& e : array_member(report, "extraction_log")) {
    if (member_or_null(e, "type") == "calculation" || !e.is_object()) continue;
    const std::string name = text_of(member_or_null(e, "field_name"));
    // The log lists the fields in the rules' order.
    while (next < fields.size() && fields[next].name != name) ++next;
    // No field is left to match, so later entries could not be matched either.
    if (next >= fields.size()) break;
    const Json& field = *fields[next++].entry;
    const Severity field_severity = severity_of(field);
    // The test is on `found` in the log entry, so a value that was found but cannot be read as a
    // number still meets `required`.
    if (is_set(field, "required") && !is_set(member_or_null(e, "found"))) {
      out.push_back({name, name + " not found", field_severity});
    }
    // Each check entry belongs to the next check of the rules with its type
    // (checks of another field type leave no entry).
    const Json& checks = array_member(field, "validations");
    std::size_t next_check = 0;
    for (const Json& c : array_member(member_or_null(e, "validation"), "checks")) {
      const Json& type = member_or_null(c, "type");
      std::size_t k = next_check;
      while (k < checks.size() && member_or_null(checks[k], "type") != type) ++k;
      const Json* rule_check = k < checks.size() ? &checks[k] : nullptr;
      // Without a match the position stays where it was, so one odd entry does not use up the
      // checks that follow.
      if (rule_check != nullptr) next_check = k + 1;
      if (member_or_null(c, "passes") == true) continue;
      out.push_back({name, check_message(name, c),
                     rule_check ? severity_of(*rule_check, field_severity) : field_severity});
    }
  }
}

}  // namespace

Severity severity_of(const Json& entry, Severity fallback) {
  return severity_value(member_or_null(entry, "severity"), fallback);
}

Severity severity_value(const Json& v, Severity fallback) {
  if (!v.is_string()) return fallback;
  // " Warning " is stripped and lowered to match. A misspelling such as "warn" does not match and
  // counts as an error, the stricter side.
  return ascii_lower(strip(v.get_ref<const std::string&>())) == "warning" ? Severity::warning
                                                                          : Severity::error;
}

// The words written here are read back by severity_value when report_failures takes an assertion's
// severity from the report.
std::string_view severity_name(Severity severity) {
  return severity == Severity::warning ? "warning" : "error";
}

// Asks whether the members are there, without judging them, and returns at the first one it meets.
bool uses_verdict(const Json& rules) {
  if (!rules.is_object()) return false;
  if (!assertion_entries(rules).empty()) return true;
  const Json& v = member_or_null(rules, "validations");
  if (v.is_object()) {
    if (is_set(v, "signed_severity") || is_set(v, "dated_severity")) return true;
    if (text_rules_have_severity(member_or_null(v, "must_contain")) ||
        text_rules_have_severity(member_or_null(v, "must_not_contain")) ||
        has_severity(member_or_null(v, "page_count"))) {
      return true;
    }
  }
  // Text rules may also stand at the top level of the rules, outside `validations`.
  if (text_rules_have_severity(member_or_null(rules, "must_contain")) ||
      text_rules_have_severity(member_or_null(rules, "must_not_contain"))) {
    return true;
  }
  for (const Json& f : array_member(rules, "fields")) {
    // A field given as a bare text has no members that could ask for a verdict.
    if (!f.is_object()) continue;
    if (is_set(f, "required") || has_severity(f)) return true;
    for (const Json& c : array_member(f, "validations")) {
      if (has_severity(c)) return true;
    }
  }
  return false;
}

Json evaluate_assertions(const Json& rules, const Json& report) {
  const std::vector<const Json*> entries = assertion_entries(rules);
  // Null rather than an empty array tells the caller that the rules hold no assertion at all.
  if (entries.empty()) return nullptr;
  // One set of names serves the whole list, so a value read for one assertion is reused by the
  // next.
  AssertionNames names = assertion_names(rules, report);
  Json out = Json::array();
  for (const Json* a : entries) out.push_back(assertion_entry(*a, names));
  return out;
}

// Works from the rules alone, so it offers names whether or not a document would give them a
// value.
AssertionCheck check_assertion(std::string_view expression, const Json& tolerance,
                               const Json& rules) {
  std::vector<std::string> names;
  // Written and shown names are often the same; adding a name once keeps one index for it.
  auto add = [&](const std::string& name) {
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(name);
    }
  };
  for (const RuleField& f : report_fields(rules)) {
    add(f.name);
    add(display_name(f.name));
  }
  for (const Json& c : array_member(rules, "calculations")) {
    const Json& name = member_or_null(c, "name");
    if (!name.is_string() || !is_set(member_or_null(c, "formula"))) continue;
    add(name.get<std::string>());
    add(display_name(name.get<std::string>()));
  }
  AssertionCheck out;
  // Read before parsing, so a bad tolerance and a bad expression can both be reported in one call.
  out.tolerance_problem = read_tolerance(tolerance).problem;
  auto parsed = Condition::parse(expression, names);
  if (auto* problem = std::get_if<ExpressionProblem>(&parsed)) {
    out.problem = std::move(*problem);
    return out;
  }
  // The condition gives indexes into `names`, which are turned back into texts because the list
  // ends with this call.
  for (std::size_t i : std::get<Condition>(parsed).names_used()) out.names_used.push_back(names[i]);
  return out;
}

std::vector<FailedRule> report_failures(const Json& report, const Json& rules,
                                        const TableChecks& table) {
  std::vector<FailedRule> out;
  if (!report.is_object()) return out;
  // An `error` without a `summary` marks a report that was never built. There is nothing more to
  // walk, so this one failure, of error severity by default, is the whole list.
  if (report.contains("error") && !report.contains("summary")) {
    out.push_back({"Rules", "the rules could not be applied: " + text_of(report["error"])});
    return out;
  }
  const Json& validations_rules = member_or_null(rules, "validations");
  const Json& checks = member_or_null(report, "validations");
  // `signed_severity` is a value and not an entry with a `severity` member, hence severity_value.
  if (!table.signature && member_or_null(member_or_null(checks, "signed"), "result") == "No") {
    out.push_back({"Signed", "no signature found",
                   severity_value(member_or_null(validations_rules, "signed_severity"))});
  }
  if (!table.date && member_or_null(member_or_null(checks, "dated"), "result") == "No") {
    out.push_back({"Dated", "no date found",
                   severity_value(member_or_null(validations_rules, "dated_severity"))});
  }
  std::size_t i = 0;
  for (const Json& e : array_member(report, "contains")) {
    // The counter moves on for each entry, whatever `table` says, so only the entry at position 0
    // can be left out.
    const bool shown = i++ == 0 && table.first_must_contain;
    if (shown || member_or_null(e, "result") != "No") continue;
    const Json& rule = member_or_null(e, "rule");
    out.push_back({text_rule_label("Contains", rule), "not found", severity_of(rule)});
  }
  i = 0;
  for (const Json& e : array_member(report, "not_contains")) {
    const bool shown = i++ == 0 && table.first_must_not_contain;
    // Here the failing word is "Fail", where the must-contain list uses "No".
    if (shown || member_or_null(e, "result") != "Fail") continue;
    const Json& rule = member_or_null(e, "rule");
    out.push_back({text_rule_label("Does NOT Contain", rule), "found", severity_of(rule)});
  }
  add_field_failures(report, rules, out);
  for (const Json& a : array_member(report, "assertions")) {
    const Json& result = member_or_null(a, "result");
    // Whatever is not "Pass" is listed, which includes "Error"; only "Not evaluated" sets the flag
    // that softens the verdict.
    if (result == "Pass") continue;
    out.push_back({text_of(member_or_null(a, "name")), text_of(member_or_null(a, "message")),
                   severity_of(a), result == "Not evaluated"});
  }
  return out;
}

std::string verdict_of(const std::vector<FailedRule>& failed) {
  bool any = false;
  for (const FailedRule& f : failed) {
    // One evaluated failure of error severity settles it, wherever it stands in the list. An
    // unevaluated assertion passes by this test and only counts towards "Warn".
    if (f.severity == Severity::error && !f.not_evaluated) return "Fail";
    any = true;
  }
  return any ? "Warn" : "Pass";
}

std::string failed_rules_text(const std::vector<FailedRule>& failed) {
  std::string out;
  for (const FailedRule& f : failed) {
    // Avoids "Invoice Number: Invoice Number not found": a message that begins with its label
    // stands alone.
    std::string item = f.message.rfind(f.rule, 0) == 0 ? f.message : f.rule + ": " + f.message;
    if (f.severity == Severity::warning) item += " (warning)";
    // One line, and "; " only between the items.
    for (char& c : item) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    // Each replacement removes a semicolon, so the search comes to an end.
    for (std::size_t p = 0; (p = item.find("; ")) != std::string::npos;) item.replace(p, 2, ", ");
    if (!out.empty()) out += "; ";
    out += item;
  }
  return out;
}

}  // namespace norvex
