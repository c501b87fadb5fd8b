#include "app/routes/agent_routes.h"

namespace norvex {

void register_agent_routes(HttpApp& /*app*/) {}

}  // namespace norvex
