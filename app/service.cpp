#include "app/service.h"

#include "app/routes/agent_routes.h"
#include "app/routes/batch_routes.h"
#include "app/routes/diagnostics_routes.h"
#include "app/routes/http.h"
#include "app/routes/preview_routes.h"
#include "app/routes/rules.h"
#include "app/routes/ruleset_routes.h"
#include "app/routes/user_routes.h"
#include "app/routes/validation_routes.h"
#include "app/routes/watch_folder_routes.h"
#include "app/utils/logger.h"

namespace norvex {

int run_service(const ServiceOptions& options) {
  configure_logging(LogSettings{options.base_dir / "logs", options.console_log});
  HttpSettings settings;
  settings.port = options.port;
  HttpApp app(settings);
  register_validation_routes(app);
  register_batch_routes(app);
  register_diagnostics_routes(app);
  register_user_routes(app);
  register_ruleset_routes(app);
  register_watch_folder_routes(app);
  register_agent_routes(app);
  register_preview_routes(app);
  register_rules_routes(app);
  if (!app.bind()) return 1;
  app.serve([] {}, [] {});
  return 0;
}

}  // namespace norvex
