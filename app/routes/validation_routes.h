// Routes of the validation group (stub until the group is built).
#pragma once

#include "app/routes/http.h"

namespace norvex {

void register_validation_routes(HttpApp& app);

}  // namespace norvex
