// The fixed rule list endpoint GET /api/v1/rules/, which answers an empty
// list and touches no storage.
#pragma once

#include "app/routes/http.h"

namespace norvex {

// Registers list_rules.
void register_rules_routes(HttpApp& app);

}  // namespace norvex
