// Health, diagnostics and the diagnostic package, the network addresses and
// the results path (GET /api/v1/healthz, /diagnostics, /diagnostics/export,
// /network-info, /results-path). These endpoints answer their own failures
// with {"error": text}. Logs to "DiagnosticsRoutes".
#pragma once

#include <string>

#include "app/routes/http.h"

namespace norvex {

namespace diagnostics {
// The results root, handed over once at start-up before the routes are registered.
void set_results_root(const std::string& path);
}  // namespace diagnostics

// The summary of GET /api/v1/diagnostics: system, database, application and
// timestamp. Throws when the database cannot be counted.
Json diagnostics_summary();

void register_diagnostics_routes(HttpApp& app);

}  // namespace norvex
