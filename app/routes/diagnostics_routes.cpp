#include "app/routes/diagnostics_routes.h"

namespace norvex {

namespace diagnostics {
void set_results_root(const std::string& /*path*/) {}
}  // namespace diagnostics

void register_diagnostics_routes(HttpApp& /*app*/) {}

}  // namespace norvex
