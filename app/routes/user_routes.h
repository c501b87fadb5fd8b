// Routes of the user group (stub until the group is built).
#pragma once

#include "app/routes/http.h"

namespace norvex {

void register_user_routes(HttpApp& app);

}  // namespace norvex
