// Routes of the preview group (stub until the group is built).
#pragma once

#include "app/routes/http.h"

namespace norvex {

void register_preview_routes(HttpApp& app);

}  // namespace norvex
