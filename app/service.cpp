#include "app/service.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "app/db/database.h"
#include "app/models/models.h"
#include "app/routes/agent_routes.h"
#include "app/routes/batch_routes.h"
#include "app/routes/diagnostics_routes.h"
#include "app/routes/document_routes.h"
#include "app/routes/history_routes.h"
#include "app/routes/http.h"
#include "app/routes/locale_routes.h"
#include "app/routes/preview_routes.h"
#include "app/routes/rules.h"
#include "app/routes/ruleset_routes.h"
#include "app/routes/user_routes.h"
#include "app/routes/validation_routes.h"
#include "app/routes/watch_folder_routes.h"
#include "app/service_context.h"
#include "app/tasks/cleanup.h"
#include "app/utils/logger.h"
#include "app/utils/logger_names.h"
#include "app/utils/platform.h"
#include "app/utils/time_format.h"

namespace norvex {
namespace {

void print_line(const std::string& line) { std::fputs((line + "\n").c_str(), stdout); }

void print_banner(int port, const std::string& local_ip, const std::string& results_root) {
  const std::string rule(60, '=');
  print_line("");
  print_line(rule);
  print_line("🚀 Norvex PDF Validator Starting...");
  print_line(rule);
  print_line("📍 Local:   http://localhost:" + std::to_string(port));
  print_line("🌐 Network: http://" + local_ip + ":" + std::to_string(port));
  print_line("📁 Results: " + results_root);
  print_line(rule);
  print_line("");
  std::fflush(stdout);
}

void register_debug_routes(HttpApp& app) {
  app.add_route({"GET", "/debug/routes", "list_routes", {}, [&app](const Request&) {
                   Json routes = Json::array();
                   for (const Route& r : app.routes()) {
                     Json entry = Json::object();
                     entry["path"] = r.path;
                     entry["methods"] = Json::array({r.method});
                     entry["name"] = r.name;
                     routes.push_back(std::move(entry));
                   }
                   Json body = Json::object();
                   body["routes"] = std::move(routes);
                   return json_response(body);
                 }});
}

void open_browser_later(int port) {
  auto& logger = get_logger(logger_names::kMain);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  try {
    const std::string url = "http://localhost:" + std::to_string(port);
    logger.info("Opening browser to " + url);
    open_in_browser(url);
    logger.info("Browser open command sent");
  } catch (const std::exception& e) {
    logger.error(std::string("Browser open failed: ") + e.what());
  }
}

// The start hook: runs before the server takes requests.
void on_start(ServiceContext& ctx, const ServiceOptions& options) {
  auto& logger = get_logger(logger_names::kMain);
  try {
    logger.info("Starting Norvex PDF Validator...");
    logger.info("Results directory: " + ctx.paths().results_root.string());
    logger.info("Database URL: " + ctx.database().url());
    create_db_and_tables(ctx.database());
    logger.info("Database initialized successfully");
    try {
      // Runs left "running" by an earlier process can never complete now.
      Session session = ctx.database().get_session();
      fail_running_job_runs(session, "Interrupted before completion", local_wall_clock(now()));
      session.commit();
    } catch (const std::exception& e) {
      logger.error(std::string("Failed to close interrupted runs: ") + e.what(), /*exc_info=*/true);
    }
    ctx.get_scheduler().reload_schedules(ctx.database());
    logger.info("Job scheduler initialized and schedules loaded");
    // A service left idle still lets its kept documents go when they expire.
    ctx.get_scheduler().run_every(
        "kept_documents_sweep", options.document_sweep_interval, [&documents = ctx.documents()] {
          if (const std::size_t n = documents.remove_expired(); n > 0) {
            get_logger(logger_names::kMain)
                .info("Removed " + std::to_string(n) + " expired kept documents");
          }
        });
    logger.info("Startup complete");
  } catch (const std::exception& e) {
    logger.error(std::string("Startup error: ") + e.what(), /*exc_info=*/true);
  }
}

// The stop hook: runs after the server has stopped.
void on_stop(ServiceContext& ctx) {
  auto& logger = get_logger(logger_names::kMain);
  try {
    ctx.shutdown_scheduler();
    logger.info("Job scheduler stopped");
  } catch (const std::exception& e) {
    logger.error(std::string("Shutdown error: ") + e.what(), /*exc_info=*/true);
  }
}

}  // namespace

int run_service(const ServiceOptions& options) {
  // Without a console the banner and the console log writer must not fail.
  ensure_standard_streams();
  ignore_broken_pipes();
  // An interrupt or terminate is taken by one watcher thread (started once
  // the service serves); every thread started from here holds them back.
  hold_stop_requests(StopRequests::kInterruptTerminate);

  const ServicePaths paths = service_paths(options.base_dir, options.resource_dir);
  configure_logging(LogSettings{paths.log_dir, options.console_log});
  auto& logger = get_logger(logger_names::kMain);

  std::error_code ec;
  std::filesystem::create_directories(paths.results_root, ec);
  // Destroyed after the application: its handlers use it until serving ends.
  ServiceContext ctx(paths, options.port, options.adjust_worker, options.document_lifetime);
  const std::filesystem::path& results_root = ctx.paths().results_root;

  HttpSettings settings;
  settings.port = options.port;
  HttpApp app(settings);

  register_debug_routes(app);
  // Assembling the batch endpoints is where the storage layer first comes up.
  initialize_storage(ctx.database(), options.base_dir);
  register_validation_routes(app);
  register_batch_routes(app, ctx);
  register_diagnostics_routes(app, ctx);
  register_user_routes(app, ctx.database());
  try {
    register_ruleset_routes(app, ctx.database());
    logger.info("✓ Ruleset routes registered");
  } catch (const std::exception& e) {
    logger.error(std::string("✗ Failed to register ruleset routes: ") + e.what(),
                 /*exc_info=*/true);
  }
  register_watch_folder_routes(app, ctx);
  register_agent_routes(app);
  register_preview_routes(app);
  register_rules_routes(app);
  register_locale_routes(app);
  register_document_routes(app, ctx.documents());
  register_history_routes(app, ctx);

  logger.info("Running as exe. Base path: " + options.resource_dir.string());
  const std::filesystem::path frontend_dir = options.resource_dir / "frontend";
  if (std::filesystem::is_directory(frontend_dir, ec)) {
    app.mount_frontend(frontend_dir);
    logger.info("✓ Serving frontend from: " + frontend_dir.string());
  } else {
    logger.error("✗ Frontend directory not found: " + frontend_dir.string());
    logger.error("  Checked path exists: False");
    logger.error("  Running as packaged executable: True");
    logger.error("  Resource directory: " + (std::filesystem::exists(options.resource_dir, ec)
                                                 ? options.resource_dir.string()
                                                 : std::string("NOT FOUND")));
    logger.error("  Executable path: " + executable_path().string());
    logger.error("  Entry point: " + executable_path().string());
  }

  logger.info("=== Starting Norvex application ===");
  const std::string local_ip = outbound_ipv4_address().value_or("localhost");
  print_banner(options.port, local_ip, results_root.string());

  if (options.open_browser) {
    logger.info("Detected exe mode - will auto-open browser in 3 seconds");
    try {
      std::thread(open_browser_later, options.port).detach();
      logger.info("Browser thread started");
    } catch (const std::exception& e) {
      logger.error(std::string("Failed to start browser thread: ") + e.what());
    }
  }

  logger.info("Starting HTTP server on port " + std::to_string(options.port));
  // The port first: a second instance that cannot have it must leave the
  // first one's runs, schedules and unfinished writes alone.
  if (!app.bind()) {
    std::fprintf(stderr, "ERROR: could not bind to 127.0.0.1:%d: address already in use\n",
                 options.port);
    return 1;
  }
  // Now the one service on this port, and no batch of its own has started:
  // what an interrupted write of an earlier process left can go.
  remove_unfinished_writes_at_startup(ctx.database(), results_root);
  on_start(ctx, options);
  // The watch ends before `app` does, and waits for a stop under way.
  const StopRequestWatch stop_watch = on_stop_request([&app](int) { app.stop(); });
  const bool served = app.serve();
  on_stop(ctx);
  // The task runner's threads are foreground work: the process ends only
  // after its queued and running batches are done.
  ctx.wait_for_worker_tasks();
  if (!served) {
    logger.error("HTTP server failed");
    return 1;
  }
  logger.info("HTTP server stopped");
  return 0;
}

}  // namespace norvex
