#include "app/routes/watch_folder_routes.h"

namespace norvex {

void register_watch_folder_routes(HttpApp& /*app*/) {}

}  // namespace norvex
