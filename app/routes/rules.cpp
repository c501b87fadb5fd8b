#include "app/routes/rules.h"

namespace norvex {

void register_rules_routes(HttpApp& /*app*/) {}

}  // namespace norvex
