// The rule set library: list, create, read, update, delete and activate rule
// sets (routes under /api/v1/rulesets), with the active rule set at
// /api/v1/rulesets/active. Rule documents are stored unexamined; their
// parsing is the rules parser's business.
#pragma once

#include "app/db/database.h"
#include "app/routes/http.h"

namespace norvex {

// Registers list_rulesets, create_ruleset, get_active_ruleset, get_ruleset,
// update_ruleset, delete_ruleset and activate_ruleset, in that order (the
// fixed path /active before the id path).
void register_ruleset_routes(HttpApp& app, Database& db);

}  // namespace norvex
