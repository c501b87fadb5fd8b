// Health, diagnostics and the diagnostic package, the network addresses and
// the results path (GET /api/v1/healthz, /diagnostics, /diagnostics/export,
// /network-info, /results-path). These endpoints answer their own failures
// with {"error": text}. Logs to "DiagnosticsRoutes".
#pragma once

#include <string>
#include <string_view>

#include "app/routes/http.h"
#include "app/service_context.h"

namespace norvex {

// The answer of GET /api/v1/diagnostics, also the package's system_info.json:
// the summary (system, database, application, timestamp), or {"error": e}
// when it cannot be made, logged as "Diagnostics error: {e}". Logs
// "Diagnostics request" first. Never throws.
Json diagnostics_answer(ServiceContext& ctx);

// What a log file contributes to the diagnostic package: its bytes read as
// UTF-8 with undecodable bytes dropped, cut to the last 1000 lines (split
// after each "\n"), line ends kept as they are.
std::string log_file_tail(std::string_view bytes);

// The results root is the context's; a context without one (an empty path)
// answers null for the results path and refuses the export.
void register_diagnostics_routes(HttpApp& app, ServiceContext& ctx);

}  // namespace norvex
