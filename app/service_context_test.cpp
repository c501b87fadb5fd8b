/*
 * Checks the folder layout and the life of the parts a ServiceContext makes on demand. Each
 * context test works in its own temporary folder and compares addresses to show that a second
 * request returns the same object. The schedule test routes the log to a string, so that the
 * shut-down can be seen from outside.
 */
#include "app/service_context.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "app/utils/logger.h"
#include "tests/test_support.h"

namespace norvex {
namespace {

using testing::TempDir;

TEST(ServicePaths, LieUnderTheBaseFolder) {
  const ServicePaths p = service_paths("/srv/norvex", "/opt/norvex");
  EXPECT_EQ(p.base_dir, "/srv/norvex");
  EXPECT_EQ(p.resource_dir, "/opt/norvex");
  EXPECT_EQ(p.results_root, "/srv/norvex/results");
  EXPECT_EQ(p.log_dir, "/srv/norvex/logs");
}

TEST(ServiceContext, TheScheduleIsMadeOnceAndRemadeAfterShutdown) {
  TempDir temp;
  std::mutex mutex;  // guards console
  std::string console;
  LogTestHooks hooks;
  hooks.console = [&](std::string_view text) {
    std::lock_guard lock(mutex);
    console += text;
  };
  hooks.standard_error = [](std::string_view) {};
  configure_logging_for_testing(LogSettings{temp.path() / "logs", /*console=*/true},
                                std::move(hooks));
  {
    // The inner block ends the context before logging is reset, so whatever its destructor logs
    // still meets the test hooks.
    ServiceContext ctx(service_paths(temp.path(), temp.path()), 8000);
    JobScheduler& first = ctx.get_scheduler();
    EXPECT_EQ(&first, &ctx.get_scheduler());
    first.schedule_job(2, "08:00");
    ctx.shutdown_scheduler();
    {
      // Taken for the read as well, since the hook may append from another thread.
      std::lock_guard lock(mutex);
      EXPECT_NE(console.find(" [INFO] Scheduler - Shutting down job scheduler \n"),
                std::string::npos);
    }
    JobScheduler& second = ctx.get_scheduler();
    EXPECT_TRUE(second.jobs().empty()) << "the jobs went with the old schedule";
    ctx.shutdown_scheduler();
    ctx.shutdown_scheduler();  // nothing to do
  }
  reset_logging_for_testing();
}

TEST(ServiceContext, TheRunnerIsMadeOnFirstUseWithTheServiceTaskTypes) {
  TempDir temp;
  ServiceContext ctx(service_paths(temp.path(), temp.path()), 8000);
  ctx.wait_for_worker_tasks();  // no runner yet: nothing to wait for
  LocalWorker& worker = ctx.worker();
  EXPECT_EQ(&worker, &ctx.worker());
  TaskArguments args;
  args.days = 30;
  // Success here shows that the runner knows this task type, which it gets from the context's own
  // settings.
  worker.submit_task("cleanup_old_results", "sweep", std::move(args));
  ctx.wait_for_worker_tasks();
  EXPECT_EQ(worker.get_task_status("sweep")->status, "SUCCESS");
}

}  // namespace
}  // namespace norvex
