/*
 * Lays out the service's folders and makes the task runner and the schedule on first use, each
 * behind its own mutex. The mutexes are held while a pointer is checked, set or taken, not while
 * waiting: the waiting and shutting-down methods copy the raw pointer under the lock and block
 * after releasing it. A schedule shut down moves to a retired list, so a reference taken before
 * stays usable while the next request makes a new one.
 */
#include "app/service_context.h"

#include <utility>

namespace norvex {

namespace {

WorkerSettings service_worker_settings(const Database& db, const RunRecords& records,
                                       const std::filesystem::path& results_root) {
  WorkerSettings settings;
  settings.task_types = standard_task_types(BatchServices(db, records), results_root);
  return settings;
}

}  // namespace

ServicePaths service_paths(const std::filesystem::path& base_dir,
                           const std::filesystem::path& resource_dir) {
  return ServicePaths{base_dir, resource_dir, base_dir / "results", base_dir / "logs",
                      base_dir / "data" / "history"};
}

ServiceContext::ServiceContext(ServicePaths paths, int service_port,
                               std::function<void(WorkerSettings&)> adjust_worker,
                               std::chrono::seconds document_lifetime)
    : paths_(std::move(paths)),
      service_port_(service_port),
      adjust_worker_(std::move(adjust_worker)),
      run_records_(paths_.history_dir),
      documents_(paths_.results_root, document_lifetime) {}

// The schedule goes first: its actions post runs that would reach the runner.
// The runner's destructor then waits for its tasks.
ServiceContext::~ServiceContext() { shutdown_scheduler(); }

LocalWorker& ServiceContext::worker() {
  std::lock_guard lock(worker_mutex_);
  if (!worker_) {
    WorkerSettings settings = service_worker_settings(database_, run_records_, paths_.results_root);
    // Runs after the task types are filled in, so it can change those too. It is called with
    // worker_mutex_ held, so it must not call worker() or wait_for_worker_tasks().
    if (adjust_worker_) adjust_worker_(settings);
    worker_ = std::make_unique<LocalWorker>(std::move(settings));
  }
  return *worker_;
}

void ServiceContext::wait_for_worker_tasks() {
  LocalWorker* worker = nullptr;
  {
    std::lock_guard lock(worker_mutex_);
    worker = worker_.get();
  }
  // The pointer stays good without the lock because worker_ is not reset once it is made.
  if (worker) worker->wait_idle();
}

JobScheduler& ServiceContext::get_scheduler() {
  std::lock_guard lock(scheduler_mutex_);
  if (!scheduler_) {
    SchedulerSettings settings;
    settings.service_port = service_port_;
    scheduler_ = std::make_unique<JobScheduler>(std::move(settings));
  }
  return *scheduler_;
}

void ServiceContext::shutdown_scheduler() {
  JobScheduler* scheduler = nullptr;
  {
    std::lock_guard lock(scheduler_mutex_);
    if (!scheduler_) return;
    scheduler = scheduler_.get();
    retired_.push_back(std::move(scheduler_));
  }
  scheduler->shutdown();
}

}  // namespace norvex
