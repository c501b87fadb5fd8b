#include "app/routes/batch_routes.h"

namespace norvex {

namespace validation {
void set_results_root(const std::string& /*path*/) {}
}  // namespace validation

void register_batch_routes(HttpApp& /*app*/) {}

}  // namespace norvex
