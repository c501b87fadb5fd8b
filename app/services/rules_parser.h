// Lenient reading of the rules text a batch is submitted with: strict JSON,
// then JSON after quoting bare keys, then the relaxed literal notation
// (single quotes, True/False/None, tuples, trailing commas), then JSON with
// single quotes swapped for double ones. Logs to "ValidationRoutes".
#pragma once

#include <optional>
#include <string_view>

#include "app/utils/json.h"

namespace norvex {

// The parsed value (any JSON value), or nothing when no step can read the
// text (after logging "Invalid rules payload: ..."). `raw` is UTF-8 or, when
// not valid UTF-8, Latin-1. Never throws.
std::optional<Json> parse_rules_text(std::string_view raw);

// The relaxed literal notation alone; nothing when the text is not one value
// in it. Nesting deeper than 64 levels is refused.
std::optional<Json> parse_relaxed_literal(std::string_view text);

}  // namespace norvex
