// The rule engine's entry point and its document checks and field checks:
// validate_text turns a document's text and a rules document into its
// validation report. Stateless and thread-safe; logs to "NorvexValidator".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/utils/json.h"

namespace norvex {

// The validation report of `text` under `rules` (any JSON value; a non-object
// means no rules), or {"error": message} when the report cannot be built.
// A null `text` stands for a missing text ({"error": "Input text must be a
// string"}). Never throws.
Json validate_text(const std::string* text, const Json& rules);
inline Json validate_text(const std::string& text, const Json& rules) {
  return validate_text(&text, rules);
}

// "gross_salary" -> "Gross Salary": underscores as spaces, then title case.
std::string display_name(std::string_view name);

}  // namespace norvex
