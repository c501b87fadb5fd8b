// The daily schedule of watch folders: one job per watch folder and time of
// day, firing in the computer's local time zone and posting a run request to
// the service itself (POST /api/v1/watch-folders/{id}/run), exactly as a
// client would. Jobs live in memory only and are rebuilt from the watch
// folder table at every start. The service context (app/service_context.h)
// makes the schedule of the process; tests make their own. Logs to
// "Scheduler".
//
// A JobScheduler has one timing thread and ten action threads. Any thread may
// call its operations; none of them fails towards the caller.
//
// Due times: a job is due every day at its hour:minute:00 local time. A due
// time whose action cannot start within the grace (1 s) is skipped and not
// made up; several missed due times of a job collapse into one, which obeys
// the same rule; a due time that finds the job's previous action still
// running is skipped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/db/database.h"
#include "app/utils/logger.h"

namespace norvex {

// The header a run request of the schedule carries ("schedule"), so that the
// run's history can tell it from one started by hand.
inline constexpr const char* kTriggerHeader = "X-Norvex-Trigger";

using SchedulerClock = std::function<std::chrono::system_clock::time_point()>;

struct SchedulerSettings {
  int action_threads = 10;
  std::chrono::milliseconds misfire_grace{1000};  // a due time later than this is skipped
  // The clock the schedule reads; tests inject their own.
  SchedulerClock clock = [] { return std::chrono::system_clock::now(); };
  // How long the timing thread sleeps at most between looks at the clock, so
  // that a clock that jumps (a wake from sleep, an injected clock) is noticed.
  std::chrono::milliseconds max_sleep{500};
  // What a due job does: empty means _execute_job (the HTTP post to the
  // service). Tests put their own here.
  std::function<void(std::int64_t watch_folder_id)> action;
  int service_port = 8000;  // the port _execute_job posts to
};

// ---- schedule times (outside input: parsed without trust) ----

// The entries of a schedule_times text: split at every comma, each piece
// trimmed of white space, empty pieces dropped. Never throws.
std::vector<std::string> split_schedule_times(std::string_view schedule_times);

struct TimeOfDay {
  int hour = 0;    // 0 to 23
  int minute = 0;  // 0 to 59
};
// Reads an entry "H:M": exactly two parts at colons, each a whole number
// (surrounding white space and a sign allowed), the hour 0 to 23, the minute 0
// to 59. Throws std::invalid_argument with a readable message otherwise.
TimeOfDay read_time_of_day(std::string_view entry);

// "watch_folder_{id}_" followed by the entry with every colon removed.
std::string schedule_job_id(std::int64_t watch_folder_id, std::string_view time_str);

// The first due time of a daily `hour`:`minute`:00 local-time job strictly
// after `after`. On a day where that time does not exist (a daylight-saving
// gap) the job is due at the first valid minute after it; a time that occurs
// twice (the clocks go back) is due once, at its first occurrence. Reads the
// local time zone as the C library knows it (TZ; call tzset after changing
// it). Thread-safe.
std::chrono::system_clock::time_point next_daily_time(std::chrono::system_clock::time_point after,
                                                      int hour, int minute);

class JobScheduler {
 public:
  struct JobInfo {
    std::string id;
    std::string name;
    std::int64_t watch_folder_id = 0;
    int hour = 0;
    int minute = 0;
    std::chrono::system_clock::time_point next_run;
  };

  // Starts the timing thread and the action threads; logs "Job scheduler
  // started".
  explicit JobScheduler(SchedulerSettings settings = {});
  // Shuts down when shutdown() has not been called.
  ~JobScheduler();
  JobScheduler(const JobScheduler&) = delete;
  JobScheduler& operator=(const JobScheduler&) = delete;

  // Replaces the watch folder's jobs by one job per "HH:MM" entry (a bad
  // entry costs only itself). Null, empty or blank times leave the folder's
  // jobs as they are.
  void schedule_job(std::int64_t watch_folder_id, const std::optional<std::string>& schedule_times);
  // Removes every job whose id begins with "watch_folder_{id}_".
  void remove_job(std::int64_t watch_folder_id);
  // Schedules every enabled watch folder of `db` that has times, in
  // ascending id order, reading them in one unit of work.
  void reload_schedules(const Database& db);
  // The action of every job: posts the run request, waits for the answer
  // (no practical time limit) and logs it.
  // NOLINTNEXTLINE(readability-identifier-naming): the name the tests call
  void _execute_job(std::int64_t watch_folder_id);
  // Runs `action` on an action thread every `interval` (the first time one
  // interval from now) until shutdown, under the name `name`; a name given
  // again replaces its task. A run still going when the next is due makes
  // that one skip; a due time missed (the computer slept) is run once, late.
  // Periodic tasks are housekeeping of the service: jobs() does not list
  // them and they log nothing of their own.
  void run_every(const std::string& name, std::chrono::milliseconds interval,
                 std::function<void()> action);
  // Logs "Shutting down job scheduler", stops the timing thread, drops the
  // actions not yet started and waits for the running ones; no job fires
  // afterwards. Later calls do nothing. Must not be called from an action.
  void shutdown();

  // Looks at the clock once and starts the actions of the jobs that are due.
  // The timing thread calls this; tests with an injected clock may call it
  // after moving the clock, to know that the look has happened.
  void run_pending();

  // Copies of the current jobs, in id order.
  std::vector<JobInfo> jobs() const;

 private:
  struct Job {
    std::string id;
    std::string name;
    std::int64_t watch_folder_id = 0;
    int hour = 0;
    int minute = 0;
    std::chrono::system_clock::time_point next_run;
  };
  struct Periodic {
    std::chrono::system_clock::duration interval{};
    std::chrono::system_clock::time_point next_run;
    std::function<void()> action;
  };
  struct Action {
    std::string job_id;
    std::int64_t watch_folder_id = 0;
    std::function<void()> periodic;  // set for a periodic task
  };
  // Log lines gathered under the lock and written after it is released.
  enum class LogKind { Info, Warning, Error };
  struct LogLine {
    LogKind kind;
    std::string text;
    LogLocation where;
  };
  using LogLines = std::vector<LogLine>;
  static void note(LogLines& lines, LogKind kind, std::string text,
                   LogLocation where = LogLocation::current());

  void remove_jobs_locked(std::int64_t watch_folder_id, LogLines& lines);
  void run_pending_locked(std::chrono::system_clock::time_point now, LogLines& lines);
  void timing_loop();
  void action_loop();
  static void write_log(const LogLines& lines);

  SchedulerSettings settings_;
  mutable std::mutex mutex_;  // guards jobs_, periodic_, actions_, running_, stopping_, shut_down_
  std::condition_variable wake_timer_;
  std::condition_variable wake_actions_;
  std::map<std::string, Job> jobs_;
  std::map<std::string, Periodic> periodic_;  // by "periodic:{name}"
  std::deque<Action> actions_;                // due, waiting for a free action thread
  std::set<std::string> running_;             // ids of jobs whose action is queued or running
  bool stopping_ = false;
  bool shut_down_ = false;
  std::thread timer_;
  std::vector<std::thread> workers_;
};

}  // namespace norvex
