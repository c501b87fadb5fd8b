/*
 * Checks the daily schedule from the reading of its times to the HTTP request it posts, with
 * little waiting in real time. A typical firing test fixes the time zone, sets a ManualClock
 * shortly before a due time, builds a JobScheduler from settings(), moves the clock and calls
 * run_pending(), then waits on the ActionLog that the action threads fill. Those threads use the
 * clock, the log and other locals of the test, so the scheduler is declared after them and
 * destroyed first. SchedulerTest gathers the console lines for the tests to search; its mutex must
 * not be held while something logs, because the capturing hook takes it too.
 */
#include "app/scheduler/scheduler.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/db/database.h"
#include "app/models/models.h"
#include "app/utils/logger.h"
#include "tests/test_support.h"

namespace norvex {
namespace {

using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;
using testing::ManualClock;

// ---- helpers ----

// The instant of a UTC reading.
Clock::time_point utc(int year, int month, int day, int hour, int minute, int second = 0) {
  // Zeroing sets the fields not assigned below, tm_isdst among them. tm counts years from 1900 and
  // months from 0, so May 2024 becomes 124 and 4.
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // timegm reads the fields as UTC whatever TZ says; mktime would shift the result by the zone
  // that a test has set.
  return Clock::from_time_t(timegm(&t));
}

// Sets TZ for the life of the object and puts the old value back after.
class TimeZone {
 public:
  // TZ belongs to the whole process, so a test creates this object before its scheduler. Locals
  // are destroyed in reverse order, which keeps the zone in force until the scheduler's threads
  // have ended.
  explicit TimeZone(const char* zone) {
    // The old value is copied into a string because the pointer from getenv may no longer hold
    // after the setenv below.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    // setenv changes only the environment; tzset makes the C library take up the new zone for
    // local time conversions.
    tzset();
  }
  ~TimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      // A TZ that was not set is removed again, since an empty TZ is not the same as none.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty optional: TZ was not set when the object was made.
  std::optional<std::string> saved_;
};

// What the schedule's actions did, and a way to wait for them.
class ActionLog {
 public:
  // Runs on the action threads, several of which may call it at once.
  void record(std::int64_t watch_folder_id) {
    std::lock_guard lock(mutex_);
    calls_.push_back(watch_folder_id);
    changed_.notify_all();
  }
  // Waits (up to a generous bound) until `n` actions have run.
  bool wait_for(std::size_t n, std::chrono::seconds bound = 20s) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first wait, so actions that ran earlier count at once. At
    // the bound the result is the condition's last value. More than n calls also pass, so tests
    // that need an exact number compare calls() as well.
    return changed_.wait_for(lock, bound, [&] { return calls_.size() >= n; });
  }
  // Returns a copy made under the lock, since an action thread may append while the caller reads.
  std::vector<std::int64_t> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;  // guards calls_
  std::condition_variable changed_;
  std::vector<std::int64_t> calls_;
};

// Captures the console log lines of the test.
class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogTestHooks hooks;
    // The hook may run on the scheduler's threads as well as the test's, hence the lock. It keeps
    // a pointer to the fixture, which TearDown gives up by resetting the logging.
    hooks.console = [this](std::string_view text) {
      std::lock_guard lock(mutex_);
      console_ += text;
    };
    hooks.standard_error = [](std::string_view) {};
    configure_logging_for_testing(LogSettings{temp_.path() / "logs", /*console=*/true},
                                  std::move(hooks));
  }
  // Runs after the test body, whose local schedulers are gone by then, so their shutdown lines
  // still reach the hook.
  void TearDown() override { reset_logging_for_testing(); }

  // Whether the Scheduler logged exactly `message` at `level`.
  bool logged(const std::string& level, const std::string& message) {
    std::lock_guard lock(mutex_);
    // The text before the level and the line end after the message make this a whole-message
    // match: a logged line that merely begins with the message does not count. The function locks
    // mutex_ itself, so a caller must not hold it.
    return console_.find(" [" + level + "] Scheduler - " + message + " \n") != std::string::npos;
  }

  // A schedule on the manual clock whose actions go to `actions`; the timing
  // thread stays asleep, so run_pending() decides when due jobs are seen.
  SchedulerSettings settings(ManualClock& clock, ActionLog& actions) {
    // The lambdas below keep references, so the clock and the log must outlive the scheduler that
    // gets these settings.
    SchedulerSettings s;
    s.clock = [&clock] { return clock.now(); };
    s.max_sleep = std::chrono::hours(1);
    s.action = [&actions](std::int64_t id) { actions.record(id); };
    return s;
  }

  // The ids come in the string order of jobs(), not in numeric order; the expected lists below are
  // written that way.
  static std::vector<std::string> ids(const JobScheduler& s) {
    std::vector<std::string> out;
    for (const JobScheduler::JobInfo& j : s.jobs()) out.push_back(j.id);
    return out;
  }

  testing::TempDir temp_;
  std::mutex mutex_;  // guards console_
  std::string console_;
};

// ---- schedule times ----

TEST(ReadTimeOfDay, ReadsHourAndMinute) {
  struct Case {
    const char* entry;
    int hour, minute;
  };
  // Accepted beyond plain digits: white space around each part, a sign as long as the value stays
  // in range (-0 is 0), and single underscores between digits, so "0_8:3_0" reads as 8 and 30.
  const Case cases[] = {
      {"08:30", 8, 30},    {"8:05", 8, 5},  {"0:0", 0, 0},   {"23:59", 23, 59},
      {" 8 : 30 ", 8, 30}, {"+8:+5", 8, 5}, {"-0:00", 0, 0}, {"0_8:3_0", 8, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    const TimeOfDay t = read_time_of_day(c.entry);
    EXPECT_EQ(t.hour, c.hour);
    EXPECT_EQ(t.minute, c.minute);
  }
}

TEST(ReadTimeOfDay, RefusesWhatIsNoTimeOfDay) {
  struct Case {
    const char* why;
    const char* entry;
  };
  const Case cases[] = {
      {"hour past 23", "25:00"},
      {"no colon", "0800"},
      {"seconds given", "08:00:30"},
      {"minute past 59", "08:60"},
      {"negative minute", "08:-1"},
      {"letters", "ab:00"},
      {"empty minute", "8:"},
      {"empty hour", ":30"},
      {"a fraction", "8.5:00"},
      {"a huge hour that must not overflow", "99999999999999999999999:00"},
      {"underscore at the end", "8_:00"},
      {"two underscores", "0__8:00"},
      {"a sign alone", "+:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // EXPECT_THROW also fails on an exception of another type. The huge hour must therefore end in
    // invalid_argument too, not in the std::out_of_range that std::stoi would throw.
    EXPECT_THROW(read_time_of_day(c.entry), std::invalid_argument);
  }
}

TEST(SplitScheduleTimes, SplitsAtCommasAndDropsBlankPieces) {
  EXPECT_EQ(split_schedule_times("08:00, 17:30"), (std::vector<std::string>{"08:00", "17:30"}));
  EXPECT_EQ(split_schedule_times(" , "), std::vector<std::string>{});
  EXPECT_EQ(split_schedule_times(",,9:00,\t\n,"), std::vector<std::string>{"9:00"});
  // U+3000 and U+00A0 take several bytes in UTF-8, so trimming byte by byte with isspace would not
  // do.
  EXPECT_EQ(split_schedule_times("\u3000 8:00 \u00a0"), std::vector<std::string>{"8:00"})
      << "Unicode white space is trimmed too";
}

TEST(ScheduleJobId, DropsEveryColon) {
  EXPECT_EQ(schedule_job_id(5, "08:30"), "watch_folder_5_0830");
  // The digits are kept as written, without a leading zero added, so "8:00" and "08:00" give
  // different ids.
  EXPECT_EQ(schedule_job_id(12, "8:00"), "watch_folder_12_800");
  // The id is built from the text alone; an entry that read_time_of_day refuses still has one.
  EXPECT_EQ(schedule_job_id(1, "08:00:30"), "watch_folder_1_080030");
}

// ---- due times ----

TEST(NextDailyTime, IsTheNextLocalTimeAtSecondZero) {
  // With a zone of offset 0, local readings equal UTC readings and utc() can state both sides.
  const TimeZone zone("UTC0");
  EXPECT_EQ(next_daily_time(utc(2024, 5, 10, 7, 0), 8, 30), utc(2024, 5, 10, 8, 30));
  // Asked at the due time itself, the answer is the next day. This lets a job that has just come
  // due move on instead of finding the same time again.
  EXPECT_EQ(next_daily_time(utc(2024, 5, 10, 8, 30), 8, 30), utc(2024, 5, 11, 8, 30))
      << "strictly after";
  // One millisecond before the due time, today's still counts.
  EXPECT_EQ(next_daily_time(utc(2024, 5, 10, 8, 29, 59) + 999ms, 8, 30), utc(2024, 5, 10, 8, 30));
  EXPECT_EQ(next_daily_time(utc(2024, 12, 31, 23, 59), 0, 0), utc(2025, 1, 1, 0, 0))
      << "across the year's end";
}

TEST(NextDailyTime, FollowsTheLocalZone) {
  const TimeZone zone("Europe/Berlin");
  // 08:30 in Berlin in winter is 07:30 UTC, in summer 06:30 UTC.
  EXPECT_EQ(next_daily_time(utc(2024, 1, 15, 0, 0), 8, 30), utc(2024, 1, 15, 7, 30));
  // In July Berlin is two hours ahead of UTC, so the same 08:30 falls an hour earlier in UTC than
  // in January.
  EXPECT_EQ(next_daily_time(utc(2024, 7, 15, 0, 0), 8, 30), utc(2024, 7, 15, 6, 30));
}

TEST(NextDailyTime, ATimeInTheSpringGapIsDueAtTheFirstValidMinuteAfterIt) {
  const TimeZone zone("Europe/Berlin");
  // On 31 March 2024 Berlin's clocks jump from 02:00 CET to 03:00 CEST
  // (01:00 UTC): 02:30 does not exist that day.
  EXPECT_EQ(next_daily_time(utc(2024, 3, 30, 23, 0), 2, 30), utc(2024, 3, 31, 1, 0));
  // The next day 02:30 exists again (CEST, 00:30 UTC).
  EXPECT_EQ(next_daily_time(utc(2024, 3, 31, 1, 0), 2, 30), utc(2024, 4, 1, 0, 30));
  // Times outside the gap are not moved.
  EXPECT_EQ(next_daily_time(utc(2024, 3, 30, 23, 0), 3, 30), utc(2024, 3, 31, 1, 30));
  // 01:59 CET is the last minute before the gap, 00:59 UTC.
  EXPECT_EQ(next_daily_time(utc(2024, 3, 30, 23, 0), 1, 59), utc(2024, 3, 31, 0, 59));
}

TEST(NextDailyTime, ATimeThatOccursTwiceIsDueOnce) {
  const TimeZone zone("Europe/Berlin");
  // On 27 October 2024 Berlin's clocks go back from 03:00 CEST to 02:00 CET:
  // 02:30 occurs at 00:30 UTC and again at 01:30 UTC.
  EXPECT_EQ(next_daily_time(utc(2024, 10, 26, 22, 0), 2, 30), utc(2024, 10, 27, 0, 30));
  // After the first occurrence the next due time is the next day's (CET).
  EXPECT_EQ(next_daily_time(utc(2024, 10, 27, 0, 30), 2, 30), utc(2024, 10, 28, 1, 30));
  // Looked at between the two occurrences: the second one is not due either.
  EXPECT_EQ(next_daily_time(utc(2024, 10, 27, 1, 0), 2, 30), utc(2024, 10, 28, 1, 30));
}

// ---- schedule_job and remove_job ----

TEST_F(SchedulerTest, MakesOneDailyJobPerEntry) {
  const TimeZone zone("UTC0");
  // At 06:00 both times still lie ahead, so both jobs are first due the same day.
  ManualClock clock(utc(2024, 5, 10, 6, 0));
  ActionLog actions;
  JobScheduler s(settings(clock, actions));
  s.schedule_job(5, "08:00, 17:30");
  // The jobs come in id order, and "0800" sorts before "1730", so they can be checked by index.
  // The name keeps the entry's colon; the id drops it.
  const std::vector<JobScheduler::JobInfo> jobs = s.jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].id, "watch_folder_5_0800");
  EXPECT_EQ(jobs[0].name, "Watch Folder 5 at 08:00");
  EXPECT_EQ(jobs[0].next_run, utc(2024, 5, 10, 8, 0));
  EXPECT_EQ(jobs[1].id, "watch_folder_5_1730");
  EXPECT_EQ(jobs[1].name, "Watch Folder 5 at 17:30");
  EXPECT_EQ(jobs[1].next_run, utc(2024, 5, 10, 17, 30));
  EXPECT_TRUE(logged("INFO", "Job scheduler started"));
  EXPECT_TRUE(logged("INFO", "Scheduled watch folder 5 at 08:00 (job ID: watch_folder_5_0800)"));
  EXPECT_TRUE(logged("INFO", "Scheduled watch folder 5 at 17:30 (job ID: watch_folder_5_1730)"));
}

TEST_F(SchedulerTest, JobsAreKnownByIdSoTheSameTextIsOneJob) {
  // No zone is set here, as the ids do not depend on it.
  ManualClock clock(utc(2024, 5, 10, 6, 0));
  ActionLog actions;
  JobScheduler s(settings(clock, actions));
  // Both entries give the id watch_folder_5_1300, and jobs are kept by id, so one remains.
  s.schedule_job(5, "13:00,13:00");
  EXPECT_EQ(ids(s), std::vector<std::string>{"watch_folder_5_1300"});
  s.schedule_job(6, "8:00,08:00");
  EXPECT_EQ(ids(s), (std::vector<std::string>{"watch_folder_5_1300", "watch_folder_6_0800",
                                              "watch_folder_6_800"}))
      << "two spellings of one time are two jobs";
}

TEST_F(SchedulerTest, BadEntriesAreLoggedAndSkipped) {
  ManualClock clock(utc(2024, 5, 10, 6, 0));
  ActionLog actions;
  JobScheduler s(settings(clock, actions));
  // The good entry stands between bad ones, which shows that a failure neither ends the loop over
  // the entries nor undoes earlier work.
  s.schedule_job(7, "25:00, 0800, 09:15, 08:00:30");
  EXPECT_EQ(ids(s), std::vector<std::string>{"watch_folder_7_0915"});
  for (const char* bad : {"25:00", "0800", "08:00:30"}) {
    SCOPED_TRACE(bad);
    // Only the start of the line is compared, because the reason for the refusal follows it;
    // logged() would need the whole message.
    const std::string start =
        std::string("Failed to schedule time ") + bad + " for watch folder 7: ";
    std::lock_guard lock(mutex_);
    EXPECT_NE(console_.find(" [ERROR] Scheduler - " + start), std::string::npos);
  }
}

TEST_F(SchedulerTest, TimesWithoutEntriesKeepTheFoldersJobs) {
  ManualClock clock(utc(2024, 5, 10, 6, 0));
  ActionLog actions;
  JobScheduler s(settings(clock, actions));
  s.schedule_job(5, "08:00");
  // This text is not empty but splits into no entries, which has a warning of its own and must
  // leave the job from the line above alone.
  s.schedule_job(5, " , ");
  EXPECT_TRUE(logged("WARNING", "Empty schedule times for watch folder 5"));
  s.schedule_job(5, "");
  s.schedule_job(5, std::nullopt);
  EXPECT_TRUE(logged("WARNING", "No schedule times provided for watch folder 5"));
  EXPECT_EQ(ids(s), std::vector<std::string>{"watch_folder_5_0800"});
  // The ids alone could not tell a job that was kept from one that was removed and made again; the
  // missing log line does.
  EXPECT_FALSE(logged("INFO", "Removed scheduled job: watch_folder_5_0800"));
}

TEST_F(SchedulerTest, NewTimesReplaceTheOldJobsEvenWhenAllAreBad) {
  ManualClock clock(utc(2024, 5, 10, 6, 0));
  ActionLog actions;
  JobScheduler s(settings(clock, actions));
  s.schedule_job(5, "08:00,09:00");
  s.schedule_job(5, "10:00");
  EXPECT_EQ(ids(s), std::vector<std::string>{"watch_folder_5_1000"});
  EXPECT_TRUE(logged("INFO", "Removed scheduled job: watch_folder_5_0800"));
  EXPECT_TRUE(logged("INFO", "Removed scheduled job: watch_folder_5_0900"));
  // "99:99" is an entry, though a bad one: the old jobs go before it is read, and its failure then
  // leaves the folder without jobs. A text of blank pieces, in contrast, removes nothing.
  s.schedule_job(5, "99:99");
  EXPECT_TRUE(s.jobs().empty()) << "a non-empty entry removes the old jobs first";
}

TEST_F(SchedulerTest, RemovingFolderOneLeavesFolderTwelve) {
  ManualClock clock(utc(2024, 5, 10, 6, 0));
  ActionLog actions;
  JobScheduler s(settings(clock, actions));
  s.schedule_job(1, "08:00");
  s.schedule_job(12, "08:00");
  s.schedule_job(123, "09:00");
  s.remove_job(1);
  // Removal goes by the prefix "watch_folder_1_", whose last underscore keeps folders 12 and 123
  // out. Folder 123 comes first because '3' sorts before '_'.
  EXPECT_EQ(ids(s), (std::vector<std::string>{"watch_folder_123_0900", "watch_folder_12_0800"}));
  EXPECT_TRUE(logged("INFO", "Removed scheduled job: watch_folder_1_0800"));
  EXPECT_FALSE(logged("INFO", "Removed scheduled job: watch_folder_12_0800"));
}

// ---- firing ----

TEST_F(SchedulerTest, ADueJobRunsItsActionOnceOnAnActionThread) {
  const TimeZone zone("UTC0");
  ManualClock clock(utc(2024, 5, 10, 7, 59, 59));
  ActionLog actions;
  SchedulerSettings st = settings(clock, actions);
  std::atomic<bool> on_caller_thread{false};
  const std::thread::id test_thread = std::this_thread::get_id();
  // Notes a call made on the test's own thread, which would mean that run_pending() ran the action
  // itself instead of handing it over.
  st.action = [&](std::int64_t id) {
    if (std::this_thread::get_id() == test_thread) on_caller_thread = true;
    actions.record(id);
  };
  JobScheduler s(std::move(st));
  s.schedule_job(5, "08:00");
  s.run_pending();
  EXPECT_TRUE(actions.calls().empty()) << "not due yet";
  // 300 ms late is within the grace of one second.
  clock.set(utc(2024, 5, 10, 8, 0) + 300ms);
  s.run_pending();
  ASSERT_TRUE(actions.wait_for(1));
  // Still within the grace of the same due time. Nothing may fire, because next_run moved to the
  // next day when the job was started.
  clock.set(utc(2024, 5, 10, 8, 0) + 800ms);
  s.run_pending();
  clock.set(utc(2024, 5, 11, 7, 59));
  s.run_pending();
  EXPECT_EQ(actions.calls(), std::vector<std::int64_t>{5}) << "once a day";
  EXPECT_FALSE(on_caller_thread);
  EXPECT_EQ(s.jobs()[0].next_run, utc(2024, 5, 11, 8, 0));
}

TEST_F(SchedulerTest, ADueTimeMissedByMoreThanASecondIsNotMadeUp) {
  const TimeZone zone("UTC0");
  ManualClock clock(utc(2024, 5, 10, 7, 59));
  ActionLog actions;
  JobScheduler s(settings(clock, actions));
  s.schedule_job(5, "08:00");
  // 1500 ms exceeds the grace of 1000 ms, so the run is dropped, yet next_run must still move on
  // to 11 May.
  clock.set(utc(2024, 5, 10, 8, 0) + 1500ms);  // the computer was asleep
  s.run_pending();
  EXPECT_EQ(s.jobs()[0].next_run, utc(2024, 5, 11, 8, 0));
  // Three more due times pass unseen; they collapse into the latest, which is
  // on time and runs once.
  clock.set(utc(2024, 5, 14, 8, 0) + 200ms);
  s.run_pending();
  ASSERT_TRUE(actions.wait_for(1));
  clock.set(utc(2024, 5, 14, 9, 0));
  s.run_pending();
  // One call in all: the run of 14 May. The due time missed on 10 May and those of 11 to 13 May
  // left none.
  EXPECT_EQ(actions.calls(), std::vector<std::int64_t>{5});
}

TEST_F(SchedulerTest, MissedTimesThatCollapseIntoALateOneAreSkipped) {
  const TimeZone zone("UTC0");
  ManualClock clock(utc(2024, 5, 10, 7, 59));
  ActionLog actions;
  JobScheduler s(settings(clock, actions));
  s.schedule_job(5, "08:00");
  // The due times of 10 to 13 May collapse into the last, which is 5 s late and so past the grace.
  clock.set(utc(2024, 5, 13, 8, 0, 5));
  s.run_pending();
  clock.set(utc(2024, 5, 13, 10, 0));
  s.run_pending();
  EXPECT_TRUE(actions.calls().empty());
  EXPECT_EQ(s.jobs()[0].next_run, utc(2024, 5, 14, 8, 0));
}

TEST_F(SchedulerTest, TimesThatPassedBeforeTheScheduleWasMadeAreNotMadeUp) {
  const TimeZone zone("UTC0");
  // The first due time is sought strictly after the clock's reading, so the 08:00 of this day is
  // not considered at all, however short the delay.
  ManualClock clock(utc(2024, 5, 10, 8, 0, 30));  // started half a minute late
  ActionLog actions;
  JobScheduler s(settings(clock, actions));
  s.schedule_job(5, "08:00");
  s.run_pending();
  EXPECT_TRUE(actions.calls().empty());
  EXPECT_EQ(s.jobs()[0].next_run, utc(2024, 5, 11, 8, 0));
}

TEST_F(SchedulerTest, ADueTimeThatFindsThePreviousActionRunningIsSkipped) {
  const TimeZone zone("UTC0");
  ManualClock clock(utc(2024, 5, 10, 7, 59));
  ActionLog actions;
  SchedulerSettings st = settings(clock, actions);
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool open = false;
  // The call is recorded before the action blocks, so wait_for can tell that it is under way. With
  // the gate shut neither action returns, and reaching two calls also shows that two folders run
  // side by side.
  st.action = [&](std::int64_t id) {
    actions.record(id);
    std::unique_lock lock(gate_mutex);
    gate.wait(lock, [&] { return open; });
  };
  JobScheduler s(std::move(st));
  s.schedule_job(5, "08:00");
  s.schedule_job(6, "08:00");
  clock.set(utc(2024, 5, 10, 8, 0) + 100ms);
  s.run_pending();
  ASSERT_TRUE(actions.wait_for(2));
  clock.set(utc(2024, 5, 11, 8, 0) + 100ms);  // both actions still running
  s.run_pending();
  {
    // The flag changes under the mutex that the waiting actions use; otherwise an action could
    // test it, miss the notification and sleep on.
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate.notify_all();
  // The gate must be open by now, as shutdown() waits for the running actions. Once it returns no
  // action can add a call, so the count below is final.
  s.shutdown();
  EXPECT_EQ(actions.calls().size(), 2u);
  EXPECT_TRUE(
      logged("WARNING", "Run of job watch_folder_5_0800 skipped: its previous run has not ended"));
}

TEST_F(SchedulerTest, TheTimingThreadNoticesTheClockByItself) {
  const TimeZone zone("UTC0");
  ManualClock clock(utc(2024, 5, 10, 7, 59));
  ActionLog actions;
  SchedulerSettings st = settings(clock, actions);
  // The test does not call run_pending(): the timing thread must wake within a few milliseconds of
  // real time and see the moved clock.
  st.max_sleep = 2ms;
  JobScheduler s(std::move(st));
  s.schedule_job(9, "08:00");
  clock.set(utc(2024, 5, 10, 8, 0));
  ASSERT_TRUE(actions.wait_for(1));
  EXPECT_EQ(actions.calls(), std::vector<std::int64_t>{9});
}

TEST_F(SchedulerTest, ShutdownWaitsForRunningActionsAndNothingFiresAfter) {
  const TimeZone zone("UTC0");
  ManualClock clock(utc(2024, 5, 10, 7, 59));
  ActionLog actions;
  SchedulerSettings st = settings(clock, actions);
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  st.action = [&](std::int64_t id) {
    actions.record(id);
    while (!release) std::this_thread::sleep_for(1ms);
    finished = true;
  };
  JobScheduler s(std::move(st));
  s.schedule_job(5, "08:00");
  clock.set(utc(2024, 5, 10, 8, 0));
  s.run_pending();
  // The action must have begun before shutdown() is called, since one still in the queue would be
  // dropped and finished would stay false.
  ASSERT_TRUE(actions.wait_for(1));
  // shutdown() blocks this thread, so another one has to let the action go. The 50 ms give
  // shutdown() time to be waiting by then.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release = true;
  });
  s.shutdown();
  EXPECT_TRUE(finished) << "shutdown returned before the running action ended";
  releaser.join();
  EXPECT_TRUE(logged("INFO", "Shutting down job scheduler"));
  clock.set(utc(2024, 5, 11, 8, 0));
  // The job's next due time has come, but a scheduler that is shut down starts nothing.
  s.run_pending();
  EXPECT_EQ(actions.calls().size(), 1u);
}

TEST_F(SchedulerTest, ADoubledTimeFiresOnceOnTheDayTheClocksGoBack) {
  const TimeZone zone("Europe/Berlin");
  // 22:00 UTC is midnight in Berlin, so the doubled 02:30 lies in the day that begins.
  ManualClock clock(utc(2024, 10, 26, 22, 0));
  ActionLog actions;
  JobScheduler s(settings(clock, actions));
  s.schedule_job(3, "02:30");
  clock.set(utc(2024, 10, 27, 0, 30) + 100ms);  // 02:30 CEST
  s.run_pending();
  ASSERT_TRUE(actions.wait_for(1));
  clock.set(utc(2024, 10, 27, 1, 30) + 100ms);  // 02:30 CET
  s.run_pending();
  // After the first firing the next due time is 28 October, 01:30 UTC, so the look at the second
  // 02:30 finds nothing due.
  EXPECT_EQ(actions.calls().size(), 1u);
}

TEST_F(SchedulerTest, AMissingTimeFiresAtTheFirstValidMinuteOnTheDayTheClocksGoForward) {
  const TimeZone zone("Europe/Berlin");
  // 23:00 CET on the evening before the change.
  ManualClock clock(utc(2024, 3, 30, 22, 0));
  ActionLog actions;
  JobScheduler s(settings(clock, actions));
  s.schedule_job(3, "02:30");
  clock.set(utc(2024, 3, 31, 0, 59));  // 01:59 CET
  s.run_pending();
  EXPECT_TRUE(actions.calls().empty());
  clock.set(utc(2024, 3, 31, 1, 0) + 100ms);  // 03:00 CEST
  s.run_pending();
  ASSERT_TRUE(actions.wait_for(1));
  EXPECT_EQ(s.jobs()[0].next_run, utc(2024, 4, 1, 0, 30));
}

// ---- reload from the database ----

TEST_F(SchedulerTest, ReloadSchedulesTheEnabledFoldersThatHaveTimes) {
  Database db("sqlite:///" + (temp_.path() / "reload.db").string());
  create_db_and_tables(db);
  {
    // The inner scope ends the session before reload_schedules reads the table.
    Session session = db.get_session();
    const auto add = [&](std::int64_t id, bool enabled, std::optional<std::string> times) {
      WatchFolder w;
      w.id = id;
      w.name = "f" + std::to_string(id);
      w.input_path = "/in";
      w.output_path = "/out";
      w.ruleset_id = 1;
      w.enabled = enabled;
      w.schedule_times = std::move(times);
      // The rows keep the ids given here, on which the job ids expected below depend.
      insert_record(session, w, WatchFolderId::AsGiven);
    };
    // Folders 1, 3, 4 and 5 are enabled, which makes the 4 of the log line; only 1 and 4 bring
    // times. Folder 4 also has a bad entry, which costs it that entry alone.
    add(1, true, "08:00");
    add(2, false, "09:00");
    add(3, true, std::nullopt);
    add(4, true, "10:00, 25:00");
    add(5, true, "");
    session.commit();
  }
  ManualClock clock(utc(2024, 5, 10, 6, 0));
  ActionLog actions;
  JobScheduler s(settings(clock, actions));
  s.reload_schedules(db);
  EXPECT_TRUE(logged("INFO", "Reloading schedules for 4 active watch folders"))
      << "enabled folders without times are counted";
  EXPECT_EQ(ids(s), (std::vector<std::string>{"watch_folder_1_0800", "watch_folder_4_1000"}));
  EXPECT_FALSE(logged("WARNING", "No schedule times provided for watch folder 5"))
      << "folders without times are not handed to schedule_job";
}

TEST_F(SchedulerTest, AReloadThatCannotReadTheDatabaseIsLogged) {
  // The parent folder does not exist, so SQLite cannot create the file. The test expects the
  // failure to appear in the reload, not in this constructor.
  Database db("sqlite:///" + (temp_.path() / "no-such-folder" / "x.db").string());
  ManualClock clock(utc(2024, 5, 10, 6, 0));
  ActionLog actions;
  JobScheduler s(settings(clock, actions));
  s.reload_schedules(db);
  // Taken only after the reload, whose own log lines need this mutex.
  std::lock_guard lock(mutex_);
  EXPECT_NE(console_.find(" [ERROR] Scheduler - Failed to reload schedules: "), std::string::npos);
}

// ---- the action ----

TEST_F(SchedulerTest, AnActionThatCannotReachTheServiceIsLogged) {
  SchedulerSettings st;
  st.service_port = 9;  // the discard port: nothing serves it on loopback here
  JobScheduler s(std::move(st));
  // Called directly on the test thread, so the log lines are written when it returns. The schedule
  // has no jobs and the real clock plays no part.
  s._execute_job(4);
  EXPECT_TRUE(logged("INFO", "⏰ Scheduled execution triggered for watch folder 4"));
  std::lock_guard lock(mutex_);
  EXPECT_NE(console_.find(" [ERROR] Scheduler - ✗ Failed to execute scheduled job for watch "
                          "folder 4: "),
            std::string::npos);
}

TEST_F(SchedulerTest, AnActionPostsTheRunAndSaysTheScheduleAskedForIt) {
  httplib::Server server;
  // The handler runs on a thread of the server, while the test reads the two strings at the end.
  std::mutex seen_mutex;
  std::string seen_path, seen_trigger;
  server.Post(R"(/api/v1/watch-folders/(\d+)/run)",
              [&](const httplib::Request& req, httplib::Response& res) {
                std::lock_guard lock(seen_mutex);
                seen_path = req.path;
                seen_trigger = req.get_header_value(kTriggerHeader);
                res.set_content(R"({"message": "Processing 1 PDF files"})", "application/json");
              });
  // Binding here yields the port before the server thread starts; listen_after_bind blocks, so it
  // needs a thread of its own.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  SchedulerSettings st;
  st.service_port = port;
  {
    JobScheduler s(std::move(st));
    // Returns once the answer has been read, so the handler has filled both strings by then. The
    // message of its JSON ends up in the log line checked below.
    s._execute_job(7);
  }
  // stop() makes listen_after_bind return; without it the join would not end.
  server.stop();
  serving.join();
  std::lock_guard lock(seen_mutex);
  EXPECT_EQ(seen_path, "/api/v1/watch-folders/7/run");
  EXPECT_EQ(seen_trigger, "schedule");
  EXPECT_TRUE(logged("INFO", "✓ Scheduled job started successfully: Processing 1 PDF files"));
}

// ---- periodic tasks ----

TEST_F(SchedulerTest, APeriodicTaskRunsEveryIntervalUntilShutdown) {
  ManualClock clock(utc(2024, 5, 10, 6, 0));
  ActionLog actions;
  JobScheduler s(settings(clock, actions));
  // The negative numbers mark calls of the periodic task, as no watch folder here has such an id.
  s.run_every("sweep", 60s, [&actions] { actions.record(-1); });
  EXPECT_TRUE(s.jobs().empty()) << "housekeeping is no job of a watch folder";
  // 59 s after the start the first run is not due yet; at 06:01, one full interval, it is.
  clock.set(utc(2024, 5, 10, 6, 0, 59));
  s.run_pending();
  clock.set(utc(2024, 5, 10, 6, 1));
  s.run_pending();
  ASSERT_TRUE(actions.wait_for(1));
  // The next run is due at 06:02, so this look starts nothing.
  clock.set(utc(2024, 5, 10, 6, 1, 30));
  s.run_pending();
  clock.set(utc(2024, 5, 10, 9, 0));  // the computer slept: one late run
  s.run_pending();
  // The first run counts as running until its action has returned; a due
  // time that finds it so is skipped and the next one is a minute on.
  for (int minute = 1; minute <= 4 && !actions.wait_for(2, 5s); ++minute) {
    // Each round moves the clock one interval on, so a late run that was skipped at 09:00 gets
    // another chance.
    clock.set(utc(2024, 5, 10, 9, minute));
    s.run_pending();
  }
  ASSERT_TRUE(actions.wait_for(2));
  s.shutdown();
  clock.set(utc(2024, 5, 10, 10, 0));
  s.run_pending();
  s.run_every("sweep", 60s, [&actions] { actions.record(-2); });
  // The nearly three hours between 06:01 and 09:00 add one run, not one for each minute, and the
  // task given after the shutdown leaves no -2.
  EXPECT_EQ(actions.calls(), (std::vector<std::int64_t>{-1, -1}));
}

}  // namespace
}  // namespace norvex
