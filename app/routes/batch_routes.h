// Routes of the batch group (stub until the group is built).
#pragma once

#include <string>

#include "app/routes/http.h"

namespace norvex {

namespace validation {
// The results root, handed over once at start-up before the routes are registered.
void set_results_root(const std::string& path);
}  // namespace validation

void register_batch_routes(HttpApp& app);

}  // namespace norvex
