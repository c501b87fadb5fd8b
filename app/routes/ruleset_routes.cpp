#include "app/routes/ruleset_routes.h"

namespace norvex {

void register_ruleset_routes(HttpApp& /*app*/) {}

}  // namespace norvex
