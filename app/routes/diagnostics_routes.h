// Routes of the diagnostics group (stub until the group is built).
#pragma once

#include <string>

#include "app/routes/http.h"

namespace norvex {

namespace diagnostics {
// The results root, handed over once at start-up before the routes are registered.
void set_results_root(const std::string& path);
}  // namespace diagnostics

void register_diagnostics_routes(HttpApp& app);

}  // namespace norvex
