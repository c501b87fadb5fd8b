// What lives for the whole service: its folders, the database, the records
// of its runs, the documents kept for their pages, the task runner and the
// daily schedule. Start-up (app/service.cpp) builds one
// ServiceContext and hands it to the routes, which hand its parts on to the
// tasks and the schedule; tests build their own.
//
// The context opens nothing by itself: the database is opened by
// initialize_storage (app/db/database.h), the runner is made by the first
// worker() and the schedule by the first get_scheduler().
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "app/db/database.h"
#include "app/scheduler/scheduler.h"
#include "app/tasks/document_store.h"
#include "app/tasks/result_history.h"
#include "local_worker.h"

namespace norvex {

// The folders of a service, fixed at start-up.
struct ServicePaths {
  std::filesystem::path base_dir;      // holds logs/, results/, data/, agent/
  std::filesystem::path resource_dir;  // holds frontend/
  std::filesystem::path results_root;  // `RESULTS_ROOT`: base_dir/results
  std::filesystem::path log_dir;       // base_dir/logs
  // The run records and watch-folder journals (result_history.h,
  // watch_folder_journal.h): base_dir/data/history; empty: none kept.
  std::filesystem::path history_dir;
};

// The folders of a service whose base folder is `base_dir` and whose
// installed files lie in `resource_dir`. Creates nothing.
ServicePaths service_paths(const std::filesystem::path& base_dir,
                           const std::filesystem::path& resource_dir);

class ServiceContext {
 public:
  // `service_port` is the port the schedule's jobs post their runs to;
  // `adjust_worker`, when set, changes the runner's settings before the
  // runner is made; a document kept for its pages lives `document_lifetime`.
  ServiceContext(ServicePaths paths, int service_port,
                 std::function<void(WorkerSettings&)> adjust_worker = {},
                 std::chrono::seconds document_lifetime = kStoredDocumentLifetime);
  // Shuts the schedule down, then waits for every task of the runner.
  ~ServiceContext();
  ServiceContext(const ServiceContext&) = delete;
  ServiceContext& operator=(const ServiceContext&) = delete;

  const ServicePaths& paths() const { return paths_; }
  Database& database() { return database_; }
  // The records of the batches, in the history folder.
  const RunRecords& run_records() const { return run_records_; }
  // The documents kept for their pages, under the results root.
  const DocumentStore& documents() const { return documents_; }
  // The runner, with the service's task types over this database and
  // results root, made on the first call. Thread-safe.
  LocalWorker& worker();
  // Blocks until the runner (when one exists) has no queued or running task.
  void wait_for_worker_tasks();

  // The schedule, made (and started) on the first call. Thread-safe.
  JobScheduler& get_scheduler();
  // When the schedule exists: shuts it down and forgets it; a later
  // get_scheduler() makes a new one. A reference taken earlier stays valid
  // (the old schedule then does nothing). Must not be called from one of the
  // schedule's actions.
  void shutdown_scheduler();

 private:
  const ServicePaths paths_;
  const int service_port_;
  const std::function<void(WorkerSettings&)> adjust_worker_;
  Database database_;
  const RunRecords run_records_;
  const DocumentStore documents_;
  std::mutex worker_mutex_;  // guards worker_
  std::unique_ptr<LocalWorker> worker_;
  std::mutex scheduler_mutex_;  // guards scheduler_, retired_
  std::unique_ptr<JobScheduler> scheduler_;
  // Schedules shut down earlier, kept so that references handed out stay
  // valid; they hold no threads any more.
  std::vector<std::unique_ptr<JobScheduler>> retired_;
};

}  // namespace norvex
