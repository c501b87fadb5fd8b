/*
 * Runs submitted tasks on a bounded set of threads in this process and keeps a record of each for
 * status queries. submit_task stores the record and queues the id, worker_loop takes it, and
 * execute_task looks up the operation for its type and writes progress, then the result or error,
 * to the record. Threads start on demand and, when no task is queued, run units of offered shared
 * work. One mutex guards the records, queue, counters and thread list, while operations and shared
 * units run outside it. Stopping drains the queue before the threads are joined.
 */
#include "local_worker.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "app/tasks/cleanup.h"
#include "app/utils/logger.h"
#include "app/utils/logger_names.h"
#include "app/utils/platform.h"
#include "app/utils/time_format.h"

namespace norvex {

namespace {

auto& logger = get_logger(logger_names::kLocalWorker);

double now_seconds() { return epoch_seconds(now()); }

// The arguments as a finished task keeps them: everything but file contents.
std::shared_ptr<const TaskArguments> without_contents(const TaskArguments& args) {
  auto kept = std::make_shared<TaskArguments>();
  kept->files.reserve(args.files.size());
  for (const FileItem& f : args.files) kept->files.push_back({f.filename, {}});
  // Members are copied one by one, so one added to TaskArguments must be added here too or
  // finished tasks lose it.
  kept->rules = args.rules;
  kept->username = args.username;
  kept->results_dir = args.results_dir;
  kept->job_metadata = args.job_metadata;
  kept->days = args.days;
  return kept;
}

}  // namespace

std::uint64_t TaskArguments::content_bytes() const {
  std::uint64_t n = 0;
  for (const FileItem& f : files) n += f.content.size();
  return n;
}

Json initial_progress() {
  return Json{{"processed", 0}, {"total", 0}, {"current_file", ""}, {"percent", 0}};
}

// Lays meta over current and returns the result, leaving both inputs as they were. An empty or
// non-object meta changes nothing. A current value that is set but no object is kept under
// "result": 5 merged with {"percent": 10} gives {"result": 5, "percent": 10}.
Json merge_progress(const Json& current, const Json& meta) {
  if (!meta.is_object() || meta.empty()) return current;
  Json merged = is_set(current) ? current : Json::object();
  if (!merged.is_object()) merged = Json{{"result", std::move(merged)}};
  // A key already there keeps its place and takes the new value.
  for (const auto& [key, value] : meta.items()) merged[key] = value;
  return merged;
}

// The lambdas capture by value because the map outlives this call and its reference parameters.
std::map<std::string, TaskOperation> standard_task_types(
    const BatchServices& batch, const std::filesystem::path& results_root) {
  return {
      {std::string(kProcessPdfsTask),
       [batch](const TaskArguments& a, const ProgressCallback& progress) {
         return process_pdfs_sync(batch, a.files, a.rules, a.username, a.results_dir, progress,
                                  a.job_metadata);
       }},
      {std::string(kCleanupTask),
       [results_root](const TaskArguments& a, const ProgressCallback&) {
         return cleanup_old_results(results_root, a.days.value_or(7));
       }},
  };
}

LocalWorker::LocalWorker(WorkerSettings settings) : settings_(std::move(settings)) {
  logger.info("LocalWorker initialized with " + std::to_string(settings_.max_workers) +
              " max workers");
}

LocalWorker::~LocalWorker() { stop_and_join(); }

std::string LocalWorker::submit_task(const std::string& task_type,
                                     std::optional<std::string> task_id, TaskArguments arguments) {
  std::string id = task_id ? std::move(*task_id) : uuid4();
  auto args = std::make_shared<const TaskArguments>(std::move(arguments));
  const std::uint64_t bytes = args->content_bytes();
  bool reserved = false;
  {
    std::lock_guard lock(mutex_);
    // Written as a subtraction so that the sum cannot overflow, with min keeping it from wrapping
    // below zero. With a limit of 100 and 70 pending, 30 bytes pass and 31 are refused.
    if (bytes > settings_.max_pending_content_bytes -
                    std::min(pending_total_, settings_.max_pending_content_bytes)) {
      throw SubmitError("the queued and running batches already hold " +
                        std::to_string(pending_total_) + " bytes of file content; " +
                        std::to_string(bytes) + " more would pass the limit of " +
                        std::to_string(settings_.max_pending_content_bytes));
    }
    const double t = now_seconds();
    auto progress = std::make_shared<const Json>(initial_progress());
    // The record must exist before the id is queued, since a worker may take the id at once and
    // looks it up here.
    tasks_[id] =
        TaskRecord{id, task_type, "PROGRESS", args, std::move(progress), std::nullopt, t, t};
    if (accepting_) {
      pending_total_ += bytes;  // until the task ends
      reserved = true;
    }
  }
  logger.info("Submitted task " + id + " of type " + task_type);
  {
    std::lock_guard lock(mutex_);
    if (!accepting_) {
      if (reserved) pending_total_ -= bytes;
      throw SubmitError("the task runner is shutting down and takes no new task");
    }
    // The size travels with the id because execute_task has dropped the contents by the time
    // worker_loop gives the reserved bytes back.
    queue_.push_back({id, bytes});
    // A woken thread counts as idle until it holds the lock again, so the queue is compared with
    // the idle count, not just tested for an idle thread. With one idle thread, a first queued
    // task starts no thread and a second one does.
    if (queue_.size() > static_cast<std::size_t>(idle_threads_) &&
        threads_.size() < static_cast<std::size_t>(settings_.max_workers)) {
      start_worker();
    }
  }
  work_ready_.notify_one();
  return id;
}

std::optional<TaskRecord> LocalWorker::get_task_status(const std::string& task_id) const {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return std::nullopt;
  return it->second;
}

// Returns the status before the call, or nothing for an unknown id, so the caller can tell whether
// the task was still in progress. A task in another state keeps its status.
std::optional<std::string> LocalWorker::revoke_task(const std::string& task_id) {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return std::nullopt;
  const std::string before = it->second.status;
  if (before == "PROGRESS") {
    it->second.status = "REVOKED";
    it->second.updated_at = now_seconds();
  }
  return before;
}

void LocalWorker::shutdown() {
  logger.info("Shutting down LocalWorker");
  stop_and_join();
}

void LocalWorker::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

// Clearing accepting_ in the same locked step that takes the threads means none can be started
// afterwards and missed. The joins happen without the lock, which workers need to finish. A second
// call, as when the destructor follows shutdown, finds no threads left to join. A worker must not
// call this, as it would join itself.
void LocalWorker::stop_and_join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    accepting_ = false;
    stopping_ = true;  // threads leave once the queue is empty
    threads.swap(threads_);
  }
  work_ready_.notify_all();
  for (std::thread& t : threads) t.join();
}

// The caller must hold mutex_, as threads_ is read and changed here. The new thread waits for that
// lock before it looks for work.
void LocalWorker::start_worker() {
  const int number = static_cast<int>(threads_.size());
  threads_.emplace_back([this, number] { worker_loop(number); });
}

void LocalWorker::offer(std::shared_ptr<HelpSource> work) {
  {
    std::lock_guard lock(mutex_);
    help_.push_back(std::move(work));
    // Every worker may help: those not started yet start now. A thread the
    // system refuses leaves fewer helpers; the work is done all the same.
    try {
      while (accepting_ && threads_.size() < static_cast<std::size_t>(settings_.max_workers)) {
        start_worker();
      }
    } catch (const std::system_error& e) {
      logger.warning(std::string("Cannot start a worker to help: ") + e.what());
    }
  }
  work_ready_.notify_all();
}

// Several workers can find the same source used up, so removing one that is already gone does
// nothing.
void LocalWorker::withdraw(const HelpSource* work) {
  std::lock_guard lock(mutex_);
  std::erase_if(help_, [work](const auto& h) { return h.get() == work; });
}

// Counts threads not yet started as spare, and ignores workers busy with shared units, as running_
// counts tasks only. With 4 workers and 1 running task the answer is 3.
std::size_t LocalWorker::spare_count() const {
  std::lock_guard lock(mutex_);
  if (!accepting_) return 0;
  const auto workers = static_cast<std::size_t>(settings_.max_workers);
  return workers - std::min(workers, static_cast<std::size_t>(running_));
}

void LocalWorker::worker_loop(int number) {
  // "norvex-worker_N" fits Linux's 15 characters for N below 10.
  set_current_thread_name("norvex-worker_" + std::to_string(number));
  for (;;) {
    QueuedTask task;
    std::shared_ptr<HelpSource> help;
    {
      std::unique_lock lock(mutex_);
      ++idle_threads_;
      work_ready_.wait(lock, [this] { return !queue_.empty() || stopping_ || !help_.empty(); });
      --idle_threads_;
      if (queue_.empty()) {
        // Shared work left when stopping is finished by the tasks themselves.
        if (stopping_) return;
        // The source stays in the list so that other workers can help with it too, and the copied
        // pointer keeps it alive if one of them withdraws it.
        help = help_.front();
      } else {
        task = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
      }
    }
    if (help) {
      // One unit at a time, so that a task queued meanwhile goes first. The
      // unit's own shared work is offered to this runner too.
      const HelpersScope helpers(this);
      // A source with nothing left has to leave the list, or the wait condition would stay true
      // and idle workers would spin.
      if (!help->run_one()) withdraw(help.get());
      continue;
    }
    execute_task(task.id);
    {
      std::lock_guard lock(mutex_);
      --running_;
      pending_total_ -= std::min(pending_total_, task.content_bytes);
      if (queue_.empty() && running_ == 0) idle_.notify_all();
    }
  }
}

void LocalWorker::execute_task(const std::string& task_id) {
  std::string type;
  std::shared_ptr<const TaskArguments> args;
  {
    std::lock_guard lock(mutex_);
    auto it = tasks_.find(task_id);
    if (it != tasks_.end()) {
      it->second.status = "PROGRESS";
      it->second.updated_at = now_seconds();
      type = it->second.type;
      args = it->second.arguments;
    }
  }
  if (!args) {
    logger.error("Task " + task_id + " not found");
    return;
  }
  logger.info("Starting task " + task_id);

  const ProgressCallback progress = [this, task_id](const std::string& state, const Json& meta) {
    // A failing progress update never reaches the run.
    try {
      update_progress(task_id, state, meta);
    } catch (...) {
    }
  };
  std::optional<Json> result;
  std::string failure;
  // The task runner's edge: whatever the operation throws ends this task only.
  try {
    // The lookup sits inside the try so that an unknown type ends as a FAILURE with its message on
    // the record.
    auto op = settings_.task_types.find(type);
    if (op == settings_.task_types.end()) throw std::runtime_error("Unknown task type: " + type);
    // The task's shared work goes to this runner's idle workers.
    const HelpersScope helpers(this);
    result = op->second(*args, progress);
  } catch (const std::exception& e) {
    failure = e.what();
    logger.error("Task " + task_id + " failed: " + failure, /*exc_info=*/true);
  } catch (...) {
    failure = "unknown failure";
    logger.error("Task " + task_id + " failed: " + failure, /*exc_info=*/true);
  }

  // The status endpoints never read the file contents again: let them go.
  std::shared_ptr<const TaskArguments> kept = without_contents(*args);
  args.reset();
  std::shared_ptr<const Json> returned =
      result ? std::make_shared<const Json>(std::move(*result)) : nullptr;
  {
    std::lock_guard lock(mutex_);
    auto it = tasks_.find(task_id);
    if (it != tasks_.end()) {
      TaskRecord& rec = it->second;
      if (result) {
        rec.status = "SUCCESS";
        rec.result = std::move(returned);
      } else {
        // The result is left alone here, so a failed task still shows its last progress beside the
        // error.
        rec.status = "FAILURE";
        rec.error = failure;
      }
      rec.arguments = std::move(kept);
      rec.updated_at = now_seconds();
    }
  }
  if (result) logger.info("Task " + task_id + " completed successfully");
}

void LocalWorker::update_progress(const std::string& task_id, const std::string& state,
                                  const Json& meta) {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return;
  TaskRecord& rec = it->second;
  if (!state.empty()) rec.status = state;
  if (meta.is_object() && !meta.empty()) {
    // A new object replaces the old one instead of changing it, because record copies handed out
    // by get_task_status may still share the old one and are read without the lock.
    rec.result = std::make_shared<const Json>(merge_progress(*rec.result, meta));
  }
  rec.updated_at = now_seconds();
}

}  // namespace norvex
