#include "app/routes/preview_routes.h"

namespace norvex {

void register_preview_routes(HttpApp& /*app*/) {}

}  // namespace norvex
