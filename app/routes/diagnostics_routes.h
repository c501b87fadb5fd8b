// Health, diagnostics and the diagnostic package, the network addresses and
// the results path (GET /api/v1/healthz, /diagnostics, /diagnostics/export,
// /network-info, /results-path). These endpoints answer their own failures
// with {"error": text}. Logs to "DiagnosticsRoutes".
#pragma once

#include <string>
#include <string_view>

#include "app/routes/http.h"

namespace norvex {

namespace diagnostics {
// The results root, handed over once at start-up before the routes are registered.
void set_results_root(const std::string& path);
}  // namespace diagnostics

// The answer of GET /api/v1/diagnostics, also the package's system_info.json:
// the summary (system, database, application, timestamp), or {"error": e}
// when it cannot be made, logged as "Diagnostics error: {e}". Logs
// "Diagnostics request" first. Never throws.
Json diagnostics_answer();

// What a log file contributes to the diagnostic package: its bytes read as
// UTF-8 with undecodable bytes dropped, cut to the last 1000 lines (split
// after each "\n"), line ends kept as they are.
std::string log_file_tail(std::string_view bytes);

void register_diagnostics_routes(HttpApp& app);

}  // namespace norvex
