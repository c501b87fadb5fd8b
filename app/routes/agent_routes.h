// Routes of the agent group (stub until the group is built).
#pragma once

#include "app/routes/http.h"

namespace norvex {

void register_agent_routes(HttpApp& app);

}  // namespace norvex
