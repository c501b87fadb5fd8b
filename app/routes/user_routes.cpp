#include "app/routes/user_routes.h"

namespace norvex {

void register_user_routes(HttpApp& /*app*/) {}

}  // namespace norvex
