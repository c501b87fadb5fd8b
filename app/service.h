// Start-up and shut-down of the service: folders, logging, the service
// context (app/service_context.h), the HTTP application with every route in
// the fixed order of the route table, the frontend mount, the banner, the
// browser opener, and the start and stop hooks around serving.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include "app/tasks/document_store.h"

namespace norvex {

struct WorkerSettings;

struct ServiceOptions {
  std::filesystem::path base_dir;      // holds logs/, results/, data/, agent/
  std::filesystem::path resource_dir;  // holds frontend/
  int port = 8000;
  bool open_browser = true;
  bool console_log = true;
  // Changes the task runner's settings before the runner is made (the test
  // server holds batches this way); empty: the standard settings.
  std::function<void(WorkerSettings&)> adjust_worker;
  // How long a document kept for its pages lives, and how often the
  // schedule removes the expired ones.
  std::chrono::seconds document_lifetime = kStoredDocumentLifetime;
  std::chrono::milliseconds document_sweep_interval = kStoredDocumentSweepInterval;
};

// Runs the service until it is stopped (SIGINT/SIGTERM). Returns the process
// exit status: 0 after a normal shut-down, 1 when the port cannot be bound.
int run_service(const ServiceOptions& options);

}  // namespace norvex
