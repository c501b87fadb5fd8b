// The fixed rule list endpoint GET /api/v1/rules/, which answers an empty
// list and touches no storage; and POST /api/v1/rules/check-expression, which
// tells the rule editor what is wrong with an assertion's expression (and
// where) while it is being written; and POST /api/v1/rules/check-patterns, the
// check of a rules document's patterns in the service's own dialect.
#pragma once

#include "app/routes/http.h"

namespace norvex {

// Registers list_rules, check_expression and check_patterns.
void register_rules_routes(HttpApp& app);

}  // namespace norvex
