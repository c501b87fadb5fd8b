// Routes of the rules group (stub until the group is built).
#pragma once

#include "app/routes/http.h"

namespace norvex {

void register_rules_routes(HttpApp& app);

}  // namespace norvex
