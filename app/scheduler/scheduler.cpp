#include "app/scheduler/scheduler.h"

#include <httplib.h>

#include <algorithm>
#include <cassert>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "app/db/database.h"
#include "app/models/models.h"
#include "app/utils/json.h"
#include "app/utils/logger.h"
#include "app/utils/logger_names.h"
#include "app/utils/text.h"
#include "app/utils/time_format.h"

namespace norvex {
namespace {

auto& logger = get_logger(logger_names::kScheduler);

using Clock = std::chrono::system_clock;
using std::chrono::seconds;

// ---- schedule times ----

// A whole number as a time part: white space around, an optional sign, ASCII
// digits (a single underscore between two digits allowed). Large values
// saturate, so they fail the range test rather than overflow.
std::optional<long long> read_whole_number(std::string_view text) {
  const std::string t = strip(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    negative = t[i] == '-';
    ++i;
  }
  if (i >= t.size()) return std::nullopt;
  long long value = 0;
  bool last_was_digit = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c >= '0' && c <= '9') {
      value = std::min(value * 10 + (c - '0'), 1'000'000'000LL);
      last_was_digit = true;
    } else if (c == '_' && last_was_digit && i + 1 < t.size()) {
      last_was_digit = false;
    } else {
      return std::nullopt;
    }
  }
  if (!last_was_digit) return std::nullopt;
  return negative ? -value : value;
}

// ---- local wall-clock times ----

// The date and minute of a local wall-clock reading, second 0.
struct WallMinute {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0;
};

std::tm to_tm(const WallMinute& w) {
  std::tm t{};
  t.tm_year = w.year - 1900;
  t.tm_mon = w.month - 1;
  t.tm_mday = w.day;
  t.tm_hour = w.hour;
  t.tm_min = w.minute;
  t.tm_sec = 0;
  return t;
}

// `w` moved by `minutes` on the calendar (no time zone involved).
WallMinute add_minutes(const WallMinute& w, long long minutes) {
  std::tm t = to_tm(w);
  const std::time_t as_utc = timegm(&t) + static_cast<std::time_t>(minutes) * 60;
  std::tm out{};
  gmtime_r(&as_utc, &out);
  return {out.tm_year + 1900, out.tm_mon + 1, out.tm_mday, out.tm_hour, out.tm_min};
}

// The earliest instant whose local reading is exactly `w` (second 0): none
// in a gap, the first of two when the clocks go back.
std::optional<std::time_t> earliest_instant_at(const WallMinute& w) {
  std::optional<std::time_t> best;
  for (int dst : {-1, 0, 1}) {
    std::tm t = to_tm(w);
    t.tm_isdst = dst;
    const std::time_t candidate = std::mktime(&t);
    std::tm back{};
    if (localtime_r(&candidate, &back) == nullptr) continue;
    const bool exact = back.tm_year == w.year - 1900 && back.tm_mon == w.month - 1 &&
                       back.tm_mday == w.day && back.tm_hour == w.hour && back.tm_min == w.minute &&
                       back.tm_sec == 0;
    if (exact && (!best || candidate < *best)) best = candidate;
  }
  return best;
}

// When a daily job at `hour`:`minute` is due on the local date of `day`: that
// time, or in a gap the first valid minute after it.
std::time_t due_on(WallMinute day, int hour, int minute) {
  day.hour = hour;
  day.minute = minute;
  // A gap lasts at most a day (a zone that skipped a whole date).
  for (long long k = 0; k <= 26LL * 60; ++k) {
    if (const std::optional<std::time_t> t = earliest_instant_at(add_minutes(day, k))) return *t;
  }
  // No valid minute for over a day: treat the wall time as UTC so that the
  // schedule still moves forward.
  std::tm t = to_tm(day);
  return timegm(&t);
}

std::string seconds_text(Clock::duration d) {
  return format_real(std::chrono::duration<double>(d).count());
}

}  // namespace

std::vector<std::string> split_schedule_times(std::string_view schedule_times) {
  std::vector<std::string> out;
  for (const std::string& piece : split(schedule_times, ",")) {
    std::string entry = strip(piece);
    if (!entry.empty()) out.push_back(std::move(entry));
  }
  return out;
}

TimeOfDay read_time_of_day(std::string_view entry) {
  const std::vector<std::string> parts = split(entry, ":");
  if (parts.size() != 2) {
    throw std::invalid_argument("expected HH:MM, found " + std::to_string(parts.size()) +
                                (parts.size() == 1 ? " part" : " parts"));
  }
  const std::optional<long long> hour = read_whole_number(parts[0]);
  if (!hour) throw std::invalid_argument("the hour is not a whole number: '" + parts[0] + "'");
  const std::optional<long long> minute = read_whole_number(parts[1]);
  if (!minute) throw std::invalid_argument("the minute is not a whole number: '" + parts[1] + "'");
  if (*hour < 0 || *hour > 23) {
    throw std::invalid_argument("the hour must be between 0 and 23, not " + std::to_string(*hour));
  }
  if (*minute < 0 || *minute > 59) {
    throw std::invalid_argument("the minute must be between 0 and 59, not " +
                                std::to_string(*minute));
  }
  return {static_cast<int>(*hour), static_cast<int>(*minute)};
}

std::string schedule_job_id(std::int64_t watch_folder_id, std::string_view time_str) {
  std::string id = "watch_folder_" + std::to_string(watch_folder_id) + "_";
  for (char c : time_str) {
    if (c != ':') id += c;
  }
  return id;
}

Clock::time_point next_daily_time(Clock::time_point after, int hour, int minute) {
  const std::time_t after_s = Clock::to_time_t(after);
  std::tm local{};
  localtime_r(&after_s, &local);
  const WallMinute today{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, 0, 0};
  // The due times of consecutive dates grow with the date; the day before is
  // looked at too for zones whose clocks go back across midnight.
  for (int offset = -1; offset <= 2; ++offset) {
    const std::time_t due = due_on(add_minutes(today, offset * 24LL * 60), hour, minute);
    const Clock::time_point t = Clock::from_time_t(due);
    if (t > after) return t;
  }
  // Unreachable for real zones: two days ahead is always after `after`.
  return Clock::from_time_t(after_s + std::time_t{24} * 3600);
}

// ---- JobScheduler ----

JobScheduler::JobScheduler(SchedulerSettings settings) : settings_(std::move(settings)) {
  assert(settings_.clock && "the schedule needs a clock");
  timer_ = std::thread([this] { timing_loop(); });
  for (int i = 0; i < settings_.action_threads; ++i) {
    workers_.emplace_back([this] { action_loop(); });
  }
  logger.info("Job scheduler started");
}

JobScheduler::~JobScheduler() { shutdown(); }

void JobScheduler::note(LogLines& lines, LogKind kind, std::string text, LogLocation where) {
  lines.push_back({kind, std::move(text), where});
}

void JobScheduler::write_log(const LogLines& lines) {
  for (const LogLine& line : lines) {
    switch (line.kind) {
      case LogKind::Info:
        logger.info(line.text, Json(), line.where);
        break;
      case LogKind::Warning:
        logger.warning(line.text, Json(), line.where);
        break;
      case LogKind::Error:
        logger.error(line.text, /*exc_info=*/false, Json(), line.where);
        break;
    }
  }
}

void JobScheduler::schedule_job(std::int64_t watch_folder_id,
                                const std::optional<std::string>& schedule_times) {
  const std::string folder = std::to_string(watch_folder_id);
  // The schedule's edge: no failure reaches the caller.
  try {
    if (!schedule_times || schedule_times->empty()) {
      logger.warning("No schedule times provided for watch folder " + folder);
      return;
    }
    const std::vector<std::string> entries = split_schedule_times(*schedule_times);
    if (entries.empty()) {
      logger.warning("Empty schedule times for watch folder " + folder);
      return;
    }
    LogLines lines;
    {
      // One replacement under one lock: two calls for one folder at once
      // leave the jobs of one of them, never a mixture.
      std::lock_guard lock(mutex_);
      remove_jobs_locked(watch_folder_id, lines);
      const Clock::time_point now = settings_.clock();
      for (const std::string& time_str : entries) {
        // Per entry: a bad entry costs only itself.
        try {
          const TimeOfDay at = read_time_of_day(time_str);
          Job job;
          job.id = schedule_job_id(watch_folder_id, time_str);
          job.name = "Watch Folder " + folder + " at " + time_str;
          job.watch_folder_id = watch_folder_id;
          job.hour = at.hour;
          job.minute = at.minute;
          job.next_run = next_daily_time(now, at.hour, at.minute);
          const std::string id = job.id;
          jobs_.insert_or_assign(id, std::move(job));
          note(lines, LogKind::Info,
               "Scheduled watch folder " + folder + " at " + time_str + " (job ID: " + id + ")");
        } catch (const std::exception& e) {
          note(lines, LogKind::Error,
               "Failed to schedule time " + time_str + " for watch folder " + folder + ": " +
                   e.what());
        }
      }
    }
    wake_timer_.notify_all();
    write_log(lines);
  } catch (const std::exception& e) {
    logger.error("Failed to schedule watch folder " + folder + ": " + e.what());
  }
}

void JobScheduler::remove_jobs_locked(std::int64_t watch_folder_id, LogLines& lines) {
  // The closing underscore keeps folder 1 away from the jobs of folder 12.
  const std::string prefix = "watch_folder_" + std::to_string(watch_folder_id) + "_";
  for (auto it = jobs_.lower_bound(prefix); it != jobs_.end() && it->first.starts_with(prefix);) {
    note(lines, LogKind::Info, "Removed scheduled job: " + it->first);
    it = jobs_.erase(it);
  }
}

void JobScheduler::remove_job(std::int64_t watch_folder_id) {
  // The schedule's edge: no failure reaches the caller.
  try {
    LogLines lines;
    {
      std::lock_guard lock(mutex_);
      remove_jobs_locked(watch_folder_id, lines);
    }
    wake_timer_.notify_all();
    write_log(lines);
  } catch (const std::exception& e) {
    logger.error("Failed to remove jobs for watch folder " + std::to_string(watch_folder_id) +
                 ": " + e.what());
  }
}

void JobScheduler::reload_schedules(const Database& db) {
  // The schedule's edge: no failure reaches the caller.
  try {
    std::vector<WatchFolder> folders;
    {
      Session session = db.get_session(Access::Read);
      folders = enabled_watch_folders(session);
    }
    logger.info("Reloading schedules for " + std::to_string(folders.size()) +
                " active watch folders");
    for (const WatchFolder& folder : folders) {
      if (folder.schedule_times && !folder.schedule_times->empty()) {
        schedule_job(folder.id, folder.schedule_times);
      }
    }
  } catch (const std::exception& e) {
    logger.error(std::string("Failed to reload schedules: ") + e.what());
  }
}

void JobScheduler::_execute_job(std::int64_t watch_folder_id) {
  const std::string folder = std::to_string(watch_folder_id);
  logger.info("⏰ Scheduled execution triggered for watch folder " + folder);
  // The action's edge: every failure is logged here and nothing is retried.
  try {
    httplib::Client client("localhost", settings_.service_port);
    // A run answers once its files are read, which may take long: wait a day.
    client.set_read_timeout(std::chrono::hours(24));
    client.set_write_timeout(std::chrono::hours(24));
    const httplib::Result response = client.Post("/api/v1/watch-folders/" + folder + "/run",
                                                 httplib::Headers{{kTriggerHeader, "schedule"}});
    if (!response) throw std::runtime_error(httplib::to_string(response.error()));
    if (response->status < 400) {
      const std::optional<Json> result = parse_json_bounded(response->body);
      if (!result) throw std::runtime_error("the answer is not JSON: " + response->body);
      if (!result->is_object()) throw std::runtime_error("the answer is not a JSON object");
      logger.info("✓ Scheduled job started successfully: " +
                  plain_text(member_or_null(*result, "message")));
    } else {
      logger.error("✗ Scheduled job failed: " + std::to_string(response->status) + " - " +
                   response->body);
    }
  } catch (const std::exception& e) {
    logger.error("✗ Failed to execute scheduled job for watch folder " + folder + ": " + e.what());
  }
}

void JobScheduler::run_pending() {
  LogLines lines;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    run_pending_locked(settings_.clock(), lines);
  }
  write_log(lines);
}

void JobScheduler::run_pending_locked(Clock::time_point now, LogLines& lines) {
  bool started = false;
  for (auto& [id, job] : jobs_) {
    if (job.next_run > now) continue;
    // Missed due times collapse into the latest one that has passed. A clock
    // that jumped far ahead is caught up from two days before now.
    Clock::time_point latest = job.next_run;
    if (now - latest > std::chrono::hours(72)) {
      latest = next_daily_time(now - std::chrono::hours(48), job.hour, job.minute);
    }
    for (Clock::time_point n = next_daily_time(latest, job.hour, job.minute); n <= now;
         n = next_daily_time(n, job.hour, job.minute)) {
      latest = n;
    }
    job.next_run = next_daily_time(now, job.hour, job.minute);
    const Clock::duration late = now - latest;
    if (late > settings_.misfire_grace) {
      note(lines, LogKind::Warning,
           "Run time of job " + id + " was missed by " + seconds_text(late) + " s; skipped");
    } else if (running_.contains(id)) {
      note(lines, LogKind::Warning,
           "Run of job " + id + " skipped: its previous run has not ended");
    } else {
      running_.insert(id);
      actions_.push_back({id, job.watch_folder_id, {}});
      started = true;
    }
  }
  for (auto& [id, task] : periodic_) {
    if (task.next_run > now) continue;
    task.next_run = now + task.interval;
    if (running_.contains(id)) continue;
    running_.insert(id);
    actions_.push_back({id, 0, task.action});
    started = true;
  }
  if (started) wake_actions_.notify_all();
}

void JobScheduler::run_every(const std::string& name, std::chrono::milliseconds interval,
                             std::function<void()> action) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    const Clock::duration every = std::max<Clock::duration>(interval, std::chrono::milliseconds(1));
    periodic_["periodic:" + name] = Periodic{every, settings_.clock() + every, std::move(action)};
  }
  wake_timer_.notify_all();
}

void JobScheduler::timing_loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    LogLines lines;
    const Clock::time_point now = settings_.clock();
    run_pending_locked(now, lines);
    Clock::duration wait = settings_.max_sleep;
    for (const auto& [id, job] : jobs_) wait = std::min(wait, job.next_run - now);
    for (const auto& [id, task] : periodic_) wait = std::min(wait, task.next_run - now);
    wait = std::max(wait, Clock::duration::zero());
    if (!lines.empty()) {
      lock.unlock();
      write_log(lines);
      lock.lock();
      if (stopping_) break;
    }
    wake_timer_.wait_for(lock, wait);
  }
}

void JobScheduler::action_loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_actions_.wait(lock, [this] { return stopping_ || !actions_.empty(); });
    if (stopping_) return;
    const Action action = actions_.front();
    actions_.pop_front();
    lock.unlock();
    // The action thread's edge: a failing action never ends the thread.
    try {
      if (action.periodic) {
        action.periodic();
      } else if (settings_.action) {
        settings_.action(action.watch_folder_id);
      } else {
        _execute_job(action.watch_folder_id);
      }
    } catch (const std::exception& e) {
      logger.error("Job " + action.job_id + " failed: " + e.what(), /*exc_info=*/true);
    } catch (...) {
      logger.error("Job " + action.job_id + " failed", /*exc_info=*/true);
    }
    lock.lock();
    running_.erase(action.job_id);
  }
}

void JobScheduler::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return;
    shut_down_ = true;
  }
  logger.info("Shutting down job scheduler");
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Actions not started yet are dropped: no job fires after shut-down.
    for (const Action& a : actions_) running_.erase(a.job_id);
    actions_.clear();
  }
  wake_timer_.notify_all();
  wake_actions_.notify_all();
  if (timer_.joinable()) timer_.join();
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
}

std::vector<JobScheduler::JobInfo> JobScheduler::jobs() const {
  std::lock_guard lock(mutex_);
  std::vector<JobInfo> out;
  out.reserve(jobs_.size());
  for (const auto& [id, job] : jobs_) {
    out.push_back({job.id, job.name, job.watch_folder_id, job.hour, job.minute, job.next_run});
  }
  return out;
}

}  // namespace norvex
