// Downloads of the companion agent's builds (GET /api/v1/agent/download/windows,
// /download/mac, /info). The builds are looked up in agent/dist under the
// working directory; only the two fixed file names are ever served.
#pragma once

#include "app/routes/http.h"

namespace norvex {

void register_agent_routes(HttpApp& app);

}  // namespace norvex
