#include "app/routes/validation_routes.h"

namespace norvex {

void register_validation_routes(HttpApp& /*app*/) {}

}  // namespace norvex
