// Routes of the ruleset group (stub until the group is built).
#pragma once

#include "app/routes/http.h"

namespace norvex {

void register_ruleset_routes(HttpApp& app);

}  // namespace norvex
