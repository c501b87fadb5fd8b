/*
 * Drives one daily job end to end: a JobScheduler on a hand-set clock finds the job due, posts to
 * the watch folder routes served on a background thread, and the outcome is read back from the run
 * history and from norvex.log. Scheduler and service share no objects; they meet only through the
 * loopback port. Waits for results poll against the steady clock, since moving the hand-set clock
 * does not speed up the HTTP call or the worker.
 */
#include "app/routes/watch_folder_routes.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/db/database.h"
#include "app/models/models.h"
#include "app/scheduler/scheduler.h"
#include "app/utils/logger.h"
#include "app/utils/platform.h"
#include "local_worker.h"
#include "tests/test_support.h"

namespace norvex {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;
using testing::ManualClock;
using testing::TempDir;

// ---- a scheduled run through the service's own HTTP interface ----

// The watch folder routes on a free loopback port, with a service context
// and a database of the test's own, served on a background thread.
class WatchFolderService {
 public:
  // The order matters: the tables exist before a request can arrive, and binding happens before
  // the thread starts, so port() is usable once the constructor returns and a bind failure throws
  // with no thread to join.
  explicit WatchFolderService(const fs::path& dir)
      : ctx_(service_paths(dir, dir), 0), app_(settings()) {
    ctx_.database().open("sqlite:///" + (dir / "norvex.db").string());
    create_db_and_tables(ctx_.database());
    register_watch_folder_routes(app_, ctx_);
    if (!app_.bind()) throw std::runtime_error("cannot bind a loopback port");
    server_ = std::thread([this] { app_.serve(); });
  }
  // serve() has to be told to return before the join, and the join has to finish before app_ and
  // ctx_, which the thread uses, are destroyed.
  ~WatchFolderService() {
    app_.stop();
    server_.join();
  }
  int port() const { return app_.port(); }
  ServiceContext& context() { return ctx_; }

  httplib::Result get(const std::string& path) {
    httplib::Client client("localhost", port());
    return client.Get(path);
  }

 private:
  static HttpSettings settings() {
    HttpSettings s;
    // Port 0 lets the system pick a free port.
    s.port = 0;
    s.access_log = false;
    return s;
  }
  // Declared before app_ so that it outlives the app whose routes were registered with it.
  ServiceContext ctx_;
  HttpApp app_;
  std::thread server_;
};

std::int64_t add_watch_folder(const Database& db, const fs::path& input, const fs::path& output) {
  Session session = db.get_session();
  Ruleset rules;
  rules.name = "Invoices";
  rules.rules = Json::object();
  // Inserted first because the folder below takes its ruleset_id from the id this insert fills in.
  insert_record(session, rules);
  fs::create_directories(input);
  WatchFolder folder;
  folder.name = "Inbox";
  folder.input_path = input.string();
  folder.output_path = output.string();
  folder.ruleset_id = rules.id;
  folder.schedule_times = "08:00";
  insert_record(session, folder);
  session.commit();
  return folder.id;
}

Clock::time_point local_today_at(int hour, int minute) {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = 0;
  // -1 lets mktime work out whether daylight saving applies, so the result reads back as the same
  // local hour that the scheduler computes with.
  local.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&local));
}

// Waits (up to a generous bound) until norvex.log holds `text`.
bool wait_for_log(const fs::path& dir, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    if (fs::exists(dir / "logs" / "norvex.log", ec) &&
        testing::read_file(dir / "logs" / "norvex.log").find(text) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(ScheduledRun, ADueJobPostsARunWhoseRecordAppearsInTheHistory) {
  TempDir dir;
  configure_logging_for_testing(LogSettings{dir.path() / "logs", /*console=*/false}, {});
  testing::write_file(dir.path() / "in" / "alpha.pdf", testing::read_fixture("batch/alpha.pdf"));
  WatchFolderService service(dir.path());
  const Database& db = service.context().database();
  const std::int64_t id = add_watch_folder(db, dir.path() / "in", dir.path() / "out");
  const std::int64_t empty = add_watch_folder(db, dir.path() / "empty", dir.path() / "out");
  const std::string runs_path = "/api/v1/watch-folders/" + std::to_string(id) + "/runs";

  // One minute before the due time: next_daily_time yields today's 08:00, so neither job can fire
  // until the clock is moved.
  ManualClock clock(local_today_at(7, 59));
  SchedulerSettings settings;
  settings.clock = [&clock] { return clock.now(); };
  // The timing thread sleeps in real time for the smaller of this and the time to the next job,
  // here 60 s, and setting the clock does not wake it; hence the explicit run_pending() below.
  settings.max_sleep = std::chrono::hours(1);
  settings.service_port = service.port();
  JobScheduler schedule(std::move(settings));
  schedule.schedule_job(id, "08:00");
  schedule.schedule_job(empty, "08:00");

  httplib::Result before = service.get(runs_path);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->body, "[]");

  // Both jobs are now 200 ms late, which must stay within the misfire grace or they would be
  // skipped with a warning.
  clock.set(local_today_at(8, 0) + 200ms);
  schedule.run_pending();
  // The action answers once the run is queued; wait for its record.
  Json runs = Json::array();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (runs.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    httplib::Result r = service.get(runs_path);
    ASSERT_TRUE(r);
    runs = Json::parse(r->body);
  }
  // Exactly one, because run_pending() moved next_run on to the next day when it queued the job.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["watch_folder_id"], id);
  EXPECT_EQ(runs[0]["files_found"], 1);
  EXPECT_EQ(runs[0]["pc_name"], host_name());

  // The service's refusal of the empty folder is logged with status and body.
  EXPECT_TRUE(wait_for_log(dir.path(),
                           "✗ Scheduled job failed: 400 - "
                           "{\"detail\":\"No PDF files found in input folder\"}"));

  // Joining the action threads first means no further run can be posted, so the wait that follows
  // covers the last one and the status read afterwards is final.
  schedule.shutdown();
  service.context().wait_for_worker_tasks();
  httplib::Result after = service.get(runs_path);
  ASSERT_TRUE(after);
  const Json finished = Json::parse(after->body);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]["status"], "success");
  EXPECT_EQ(finished[0]["files_succeeded"], 1);
  EXPECT_TRUE(
      wait_for_log(dir.path(), "✓ Scheduled job started successfully: Processing 1 PDF files"));
  reset_logging_for_testing();
}

}  // namespace
}  // namespace norvex
