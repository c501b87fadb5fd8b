// The task runner: an in-memory registry of every task submitted since the
// process started, one first-in, first-out queue and up to four worker threads
// ("norvex-worker_0" ...) that run the task types it is given; the service's
// two (standard_task_types):
//   "process_pdfs"          the batch run (app/tasks/worker_tasks.h)
//   "cleanup_old_results"   the retention sweep (app/tasks/cleanup.h)
// The service context (app/service_context.h) owns the runner of the
// process; tests make their own.
// Nothing is written to disk. One mutex guards the registry and every record;
// readers get copies. A worker with no task queued helps with the shared work
// (app/utils/shared_work.h) of the tasks running, oldest first. Logs to the
// logger "local_worker".
//
//   TaskArguments args;
//   args.files = std::move(items);
//   args.rules = rules;
//   args.results_dir = dir.string();
//   const std::string id = worker.submit_task("process_pdfs", std::nullopt, std::move(args));
//   std::optional<TaskRecord> rec = worker.get_task_status(id);
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/db/database.h"
#include "app/tasks/worker_tasks.h"
#include "app/utils/json.h"
#include "app/utils/shared_work.h"

namespace norvex {

// The named arguments of a task. "process_pdfs" reads files, rules, username,
// results_dir and job_metadata; "cleanup_old_results" reads days.
struct TaskArguments {
  std::vector<FileItem> files;
  Json rules;                  // the batch's rules document; null: no rules
  Json username;               // text or null; accepted and not used
  std::string results_dir;     // the batch's result folder
  Json job_metadata;           // the watch-folder run's description; null: none
  std::optional<double> days;  // the sweep's age in days; nothing: 7

  // Bytes of file content held.
  std::uint64_t content_bytes() const;
};

// One submitted task, as readers see it (a copy).
struct TaskRecord {
  std::string id;
  std::string type;
  std::string status;  // "PROGRESS", "SUCCESS", "FAILURE" or "REVOKED"
  // As submitted and never changed, except that a finished task's file
  // contents are released (its `files` then hold names with empty contents).
  std::shared_ptr<const TaskArguments> arguments;
  // The progress map, or the return value after success (never null). Shared:
  // a batch's return value holds every report, and readers only look.
  std::shared_ptr<const Json> result;
  std::optional<std::string> error;  // the failure's message after a failure
  double created_at = 0;             // seconds since the Unix epoch
  double updated_at = 0;
};

// The progress map of a new record: {"processed": 0, "total": 0,
// "current_file": "", "percent": 0}.
Json initial_progress();

// A progress update's merge: `meta`'s keys merged into `current` (a null or
// empty result counts as an empty mapping; one that is no mapping becomes
// {"result": current}). A key already there keeps its place. Meta that is no
// mapping, or empty, leaves `current` as it is.
Json merge_progress(const Json& current, const Json& meta);

// Thrown by submit_task when the task cannot be queued: the runner is shutting
// down, or the batches queued and running already hold more file content than
// the runner accepts.
class SubmitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The service's task types. The runner takes any name it is given a
// TaskOperation for (the batch command adds its own, tests theirs), so a type
// is a name, written as it stands into the record and the log.
inline constexpr std::string_view kProcessPdfsTask = "process_pdfs";
inline constexpr std::string_view kCleanupTask = "cleanup_old_results";

// What a task type runs: the record's arguments and the task's progress
// callback in, the task's result out; a throw fails the task.
using TaskOperation = std::function<Json(const TaskArguments&, const ProgressCallback&)>;

// "process_pdfs" (the batch run with `batch`: completing watch-folder runs
// in its database, keeping run records, printing to its console) and
// "cleanup_old_results" (the sweep of `results_root` and the folders
// "results" near the working directory). The database must outlive the
// operations.
std::map<std::string, TaskOperation> standard_task_types(const BatchServices& batch,
                                                         const std::filesystem::path& results_root);

struct WorkerSettings {
  int max_workers = 4;
  std::map<std::string, TaskOperation> task_types;  // by type name
  // Submission refuses a task when the file contents of the queued and
  // running tasks, the new one included, would pass this.
  std::uint64_t max_pending_content_bytes = 4ull << 30;
};

class LocalWorker : public WorkHelpers {
 public:
  explicit LocalWorker(WorkerSettings settings = {});
  // Waits for every queued and running task (the threads are foreground).
  ~LocalWorker() override;
  LocalWorker(const LocalWorker&) = delete;
  LocalWorker& operator=(const LocalWorker&) = delete;

  // Stores a record with status "PROGRESS" and the initial progress map under
  // `task_id` (a new random UUID when nothing is given; an existing record of
  // that id is replaced), queues the task and returns the id. Throws
  // SubmitError when the task cannot be queued; a record stored before the
  // refusal stays (only the memory bound refuses before storing anything).
  std::string submit_task(const std::string& task_type, std::optional<std::string> task_id,
                          TaskArguments arguments);

  // A copy of the record taken under the lock, or nothing for an unknown id.
  std::optional<TaskRecord> get_task_status(const std::string& task_id) const;

  // When the record's status is "PROGRESS": sets "REVOKED" (stopping nothing).
  // Returns the status found, or nothing for an unknown id.
  std::optional<std::string> revoke_task(const std::string& task_id);

  // Logs "Shutting down LocalWorker", stops taking tasks and blocks until every
  // queued and running task has finished.
  void shutdown();

  // Blocks until no task is queued or running (new tasks may still come).
  void wait_idle();

  // The helpers of the tasks it runs: idle workers take units of `work`
  // (workers not started yet start for it, up to max_workers); a task waiting
  // in the queue goes first.
  void offer(std::shared_ptr<HelpSource> work) override;
  void withdraw(const HelpSource* work) override;
  // The workers running no task (idle, helping, or not started yet).
  std::size_t spare_count() const override;

 private:
  void worker_loop(int number);
  void execute_task(const std::string& task_id);
  // The task's progress callback: one merge into its record under the lock.
  void update_progress(const std::string& task_id, const std::string& state, const Json& meta);
  void stop_and_join();
  // Starts one more worker thread (the caller holds mutex_).
  void start_worker();

  WorkerSettings settings_;
  mutable std::mutex mutex_;  // guards tasks_, queue_, help_, pending_total_, running_,
                              // idle_threads_, accepting_, stopping_, threads_
  std::condition_variable work_ready_;
  std::condition_variable idle_;
  std::map<std::string, TaskRecord> tasks_;
  struct QueuedTask {
    std::string id;
    std::uint64_t content_bytes = 0;  // reserved in pending_total_ until the task ends
  };
  std::deque<QueuedTask> queue_;
  std::deque<std::shared_ptr<HelpSource>> help_;  // shared work on offer, oldest first
  std::uint64_t pending_total_ = 0;               // file content of the queued and running tasks
  int running_ = 0;
  int idle_threads_ = 0;
  bool accepting_ = true;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace norvex
