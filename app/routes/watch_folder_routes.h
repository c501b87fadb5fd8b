// Routes of the watch folder group (stub until the group is built).
#pragma once

#include "app/routes/http.h"

namespace norvex {

void register_watch_folder_routes(HttpApp& app);

}  // namespace norvex
