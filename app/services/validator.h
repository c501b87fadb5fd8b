// The rule engine's entry point and its document checks and field checks:
// validate_text turns a document's text and a rules document into its
// validation report. Stateless and thread-safe; logs to "NorvexValidator".
//
// The document checks (signature, date, text presence) use three patterns
// compiled once and shared by every thread. Field extraction is the
// extractor's; number reading and formulas are formula.h's. Every window and
// count is in code points.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/services/ocr_text.h"
#include "app/utils/json.h"

namespace norvex {

// The validation report of `text` under `rules` (any JSON value; a non-object
// means no rules), or {"error": message} when the report cannot be built.
// A null `text` stands for a missing text ({"error": "Input text must be a
// string"}). Text that is not valid UTF-8 is read with U+FFFD for each bad
// sequence. Never throws.
Json validate_text(const std::string* text, const Json& rules);
inline Json validate_text(const std::string& text, const Json& rules) {
  return validate_text(&text, rules);
}
// The same for a text that the extraction read partly by OCR: `ocr` (null
// for none) tells where. On the text of its pages look-for labels and
// must-contain texts also match across OCR's confusions once the exact
// search found nothing (the entry then has "ocr_tolerant_match": true); a
// field's log entry gives "ocr_confidence", the mean confidence of the OCR
// words its value was read from; and the report ends with "ocr", the pages
// read by OCR ({"page", "mean_confidence", "words"}, or "failure").
Json validate_text(const std::string& text, const Json& rules, const OcrText* ocr);

// "gross_salary" -> "Gross Salary": underscores as spaces, then title case.
std::string display_name(std::string_view name);

// A rules document of a shape no check can be run on (a rule text that is
// not a string, a field check whose value cannot be read, an invalid check
// pattern, ...). Thrown by the checks below; validate_text turns it into the
// error object, so it never leaves the engine.
class MalformedRulesError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The first date in `text`, trimmed; nothing when there is none.
std::optional<std::string> find_date(std::string_view text);
// Every date, left to right, non-overlapping, each trimmed.
std::vector<std::string> find_all_dates(std::string_view text);

// The text around the signature evidence (a signature with a name anywhere
// in the text wins over a keyword alone), trimmed; nothing when there is none.
std::optional<std::string> find_signature_snippet(std::string_view text);

// A text-presence outcome: "Yes"/"No" (must contain) or "Pass"/"Fail"
// (must not contain), and the text around the first occurrence.
struct TextRuleResult {
  std::string result;
  std::optional<std::string> snippet;
  bool ocr_tolerant = false;  // found only across OCR's confusions
  bool operator==(const TextRuleResult&) const = default;
};
// Plain substring search for `rule`'s "text" (ignoring case unless
// "case_sensitive" is set). A rule that is not a non-empty object, or an
// empty text, is not found. Throws MalformedRulesError when "text" is set but
// is not a string.
TextRuleResult match_text_rule(std::string_view text, const Json& rule);
TextRuleResult match_not_contain_rule(std::string_view text, const Json& rule);

// Why the `locale` members of a rules document (top level and fields) name
// no locale: "Invalid locale of the rules: unknown locale 'xx-YY'",
// "Invalid locale of field 'total': 'de_DE' is not a BCP 47 locale tag such
// as de-DE"; nothing when every one that is set is a good tag.
std::optional<std::string> rules_locale_problem(const Json& rules);

// The checks of one field on its extracted value: {"valid", "checks"}.
// `field_config` is the field entry ("type", "validations"). Throws
// MalformedRulesError for a check that is not an object, a check value that
// cannot be read as the check needs, or a pattern that does not compile.
Json validate_field_value(std::string_view value, const Json& field_config);

}  // namespace norvex
