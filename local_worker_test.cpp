/*
 * Tests LocalWorker by running small made-up task types, the real retention sweep and a real batch
 * on it. Most tests hold tasks at gates, so that a record can be read while its task is known to
 * be queued or running, then open the gates and wait for the runner to go idle before checking the
 * final records. What the task functions refer to is declared before the worker, because the
 * worker's destructor waits for tasks that still use it. Later tests watch which threads run
 * shared work, and compare a batch run by one worker with the same batch run by four.
 */
#include "local_worker.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "app/tasks/cleanup.h"
#include "app/utils/time_format.h"
#include "tests/test_support.h"

namespace norvex {
namespace {

// A door the test opens; tasks wait at it.
class Gate {
 public:
  // The flag stays set, so a gate works once: waiters present now and those that come later all
  // pass.
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(m_);
    // Testing the flag here covers both a spurious wake-up and a gate opened before the wait
    // began.
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Waits (without timing anything) until the record reaches `status`.
TaskRecord wait_for(const LocalWorker& w, const std::string& id, const std::string& status) {
  // Polls with no deadline, so ask only for a status the record is sure to reach and then keep:
  // one that passes quickly can fall between two looks. An id not yet known counts as not there
  // yet.
  for (;;) {
    std::optional<TaskRecord> r = w.get_task_status(id);
    if (r && r->status == status) return *r;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TaskArguments with_content(std::size_t bytes) {
  TaskArguments a;
  // The content is just a count of bytes for the memory bound and the release of contents; no test
  // parses it as a PDF.
  a.files.push_back({"a.pdf", std::string(bytes, 'x')});
  return a;
}

// Task types for the tests: "wait" blocks at the gate, "steps" reports progress
// when told, "fail" throws after one update, "echo" waits at the gate and
// returns its first file's name and this thread's name.
struct TestTasks {
  Gate gate;
  Gate step_done;
  Gate next_step;
  // Guards order, which the worker threads append to. A test reads it without the lock only after
  // wait_idle, when no task can still be writing.
  std::mutex order_m;
  std::vector<std::string> order;

  // The task functions keep a pointer to this object, so it has to be declared before the worker
  // and outlive it.
  WorkerSettings settings(int workers = 1, std::uint64_t max_bytes = 4ull << 30) {
    WorkerSettings s;
    s.max_workers = workers;
    s.max_pending_content_bytes = max_bytes;
    s.task_types = {
        {"wait",
         [this](const TaskArguments& a, const ProgressCallback&) {
           {
             // The label is noted before the wait at the gate, so order shows which tasks have
             // started, not which have finished. The inner block frees the mutex first; a task
             // holding it at the gate would keep the others from noting their start.
             std::lock_guard lock(order_m);
             order.push_back(a.results_dir);
           }
           gate.wait();
           return Json{{"done", a.results_dir}};
         }},
        {"steps",
         [this](const TaskArguments&, const ProgressCallback& progress) {
           progress(
               "PROGRESS",
               Json{{"processed", 0}, {"total", 2}, {"current_file", "a.pdf"}, {"percent", 0}});
           // Opened after the first update, so a test that gets past step_done finds "a.pdf" in
           // the record already.
           step_done.open();
           next_step.wait();
           progress(
               "PROGRESS",
               Json{{"processed", 1}, {"total", 2}, {"current_file", "a.pdf"}, {"percent", 50}});
           // Has no "percent" or "current_file" key, which lets a test tell a replaced progress
           // map from a merged one.
           return Json{{"status", "completed"}, {"total", 2}, {"processed", 2}};
         }},
        {"fail",
         [](const TaskArguments&, const ProgressCallback& progress) -> Json {
           // Gives the record something other than the initial map to keep when the throw below
           // fails the task.
           progress(
               "PROGRESS",
               Json{{"processed", 1}, {"total", 3}, {"current_file", "b.pdf"}, {"percent", 33}});
           throw std::runtime_error("disk full");
         }},
        {"echo",
         [this](const TaskArguments& a, const ProgressCallback&) {
           gate.wait();
           // Linux limits a thread name to 15 characters and a closing null. "norvex-worker_0" is
           // exactly 15, so it comes back whole.
           char name[32] = {};
           pthread_getname_np(pthread_self(), name, sizeof name);
           // at() throws when the task was given no file, which would show as a failed task.
           return Json{{"file", *a.files.at(0).filename}, {"thread", name}};
         }},
    };
    return s;
  }
};

TaskArguments named(const std::string& label) {
  TaskArguments a;
  // The results folder serves purely as a label that "wait" notes and returns; nothing is written
  // there.
  a.results_dir = label;
  return a;
}

TEST(LocalWorker, QueuedTasksShowTheInitialProgressAndStartInSubmissionOrder) {
  TestTasks t;
  // With a single worker the tasks cannot overlap, so the order they start in is the order they
  // leave the queue.
  LocalWorker w(t.settings(/*workers=*/1));
  const std::string first = w.submit_task("wait", "first", named("first"));
  const std::string second = w.submit_task("wait", std::nullopt, named("second"));
  const std::string third = w.submit_task("wait", "third", named("third"));

  // A generated id is a lower-case hyphenated UUID.
  EXPECT_EQ(second.size(), 36u);
  // A UUID is written in groups of 8-4-4-4-12, so 36 characters with the first hyphen at index 8.
  EXPECT_EQ(second[8], '-');
  // The only worker can get no further than "first" at the closed gate, so "third" is certain to
  // be still queued.
  const std::optional<TaskRecord> queued = w.get_task_status(third);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->status, "PROGRESS");
  EXPECT_EQ(*queued->result, initial_progress());
  // Comparing the text checks the order of the keys too.
  EXPECT_EQ(queued->result->dump(), R"({"processed":0,"total":0,"current_file":"","percent":0})");
  EXPECT_FALSE(queued->error);
  EXPECT_EQ(queued->type, "wait");

  t.gate.open();
  w.wait_idle();
  EXPECT_EQ(t.order, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(*w.get_task_status(first)->result, (Json{{"done", "first"}}));
  EXPECT_FALSE(w.get_task_status("never-submitted"));
}

TEST(LocalWorker, AFifthTaskWaitsWhileFourRun) {
  TestTasks t;
  LocalWorker w(t.settings(/*workers=*/4));
  for (int i = 0; i < 4; ++i) w.submit_task("wait", "t" + std::to_string(i), named("t"));
  for (;;) {  // all four have started
    // The lock is taken anew on each pass and dropped at its end, which lets the workers add their
    // labels between looks.
    std::lock_guard lock(t.order_m);
    if (t.order.size() == 4) break;
  }
  // All four workers now stand at the gate, so this task must stay queued until it opens; order
  // still holding 4 labels below confirms it.
  w.submit_task("wait", "fifth", named("fifth"));
  const TaskRecord fifth = *w.get_task_status("fifth");
  EXPECT_EQ(fifth.status, "PROGRESS");
  EXPECT_EQ(*fifth.result, initial_progress());
  {
    std::lock_guard lock(t.order_m);
    EXPECT_EQ(t.order.size(), 4u);
  }
  t.gate.open();
  w.wait_idle();
  EXPECT_EQ(w.get_task_status("fifth")->status, "SUCCESS");
}

TEST(LocalWorker, ACancelledRunningTaskShowsRevokedUntilItsNextUpdate) {
  TestTasks t;
  LocalWorker w(t.settings());
  w.submit_task("steps", "s", {});
  // Makes sure the task is running and its first update is stored before the revoke.
  t.step_done.wait();

  // The value returned is the status found before the change, hence "PROGRESS" here and "REVOKED"
  // from the second call.
  EXPECT_EQ(w.revoke_task("s"), "PROGRESS");
  const TaskRecord revoked = *w.get_task_status("s");
  EXPECT_EQ(revoked.status, "REVOKED");
  EXPECT_EQ((*revoked.result)["current_file"], "a.pdf");
  EXPECT_EQ(w.revoke_task("s"), "REVOKED");  // a second cancel changes nothing

  // Revoking did not stop the task: it sends its second update, returns, and the record ends as
  // "SUCCESS".
  t.next_step.open();
  const TaskRecord done = wait_for(w, "s", "SUCCESS");
  // The return value replaces the progress map as a whole.
  EXPECT_EQ(*done.result, (Json{{"status", "completed"}, {"total", 2}, {"processed", 2}}));
  EXPECT_FALSE(done.result->contains("percent"));
  // On a finished task the call just reports the status, and the record keeps it.
  EXPECT_EQ(w.revoke_task("s"), "SUCCESS");
  EXPECT_EQ(w.get_task_status("s")->status, "SUCCESS");
  EXPECT_FALSE(w.revoke_task("unknown"));
}

TEST(LocalWorker, AFailedTaskKeepsItsLastProgressAndTheMessage) {
  TestTasks t;
  LocalWorker w(t.settings());
  w.submit_task("fail", "f", {});
  // An unknown type is accepted at submission; the error appears in the record once a worker takes
  // the task.
  w.submit_task("no such type", "u", {});
  w.wait_idle();
  const TaskRecord f = *w.get_task_status("f");
  EXPECT_EQ(f.status, "FAILURE");
  EXPECT_EQ(f.error, "disk full");
  EXPECT_EQ(*f.result,
            (Json{{"processed", 1}, {"total", 3}, {"current_file", "b.pdf"}, {"percent", 33}}));
  EXPECT_EQ(w.revoke_task("f"), "FAILURE");
  const TaskRecord u = *w.get_task_status("u");
  EXPECT_EQ(u.status, "FAILURE");
  EXPECT_EQ(u.error, "Unknown task type: no such type");
}

TEST(MergeProgress, MergesMetaKeysIntoTheResult) {
  struct Case {
    const char* why;
    Json current;
    Json meta;
    Json merged;
  };
  const Json progress = Json{{"processed", 1}, {"total", 2}};
  // In the first case meta lists "note" before "processed", yet the merged text keeps "processed"
  // first with its new value 2, then "total", and puts "note" last.
  const Case cases[] = {
      {"a known key keeps its place, a new key is appended", progress,
       Json{{"note", "x"}, {"processed", 2}}, Json{{"processed", 2}, {"total", 2}, {"note", "x"}}},
      {"meta that is no mapping changes nothing", progress, Json::array({1}), progress},
      {"an empty mapping changes nothing", progress, Json::object(), progress},
      {"a result that is no mapping is wrapped", Json("text"), Json{{"a", 1}},
       Json{{"result", "text"}, {"a", 1}}},
      {"a null result counts as an empty mapping", Json(), Json{{"a", 1}}, Json{{"a", 1}}},
      {"so does an empty text", Json(""), Json{{"a", 1}}, Json{{"a", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Compared as text so that a key in the wrong place fails the case.
    EXPECT_EQ(merge_progress(c.current, c.meta).dump(), c.merged.dump());
  }
}

TEST(LocalWorker, AnUpdateWithAnEmptyStateKeepsTheStatus) {
  // The gates put the two threads in step: the task starts, the test revokes, the task sends its
  // updates, the test reads the record, the task ends. The task function holds references to them,
  // so they come before the worker.
  Gate started, revoked, updated, finish;
  WorkerSettings s;
  s.max_workers = 1;
  s.task_types = {{"probe", [&](const TaskArguments&, const ProgressCallback& progress) {
                     started.open();
                     revoked.wait();
                     progress("", Json{{"total", 7}});
                     // Text is no mapping, so the result must still be what the update before it
                     // left.
                     progress("", Json("not a mapping"));
                     updated.open();
                     finish.wait();
                     return Json();
                   }}};
  LocalWorker w(std::move(s));
  w.submit_task("probe", "p", {});
  started.wait();
  ASSERT_EQ(w.revoke_task("p"), "PROGRESS");
  const double revoked_at = w.get_task_status("p")->updated_at;
  revoked.open();
  updated.wait();
  // Read while the task waits at finish; once it returned, its final status would cover the one
  // being checked.
  const TaskRecord r = *w.get_task_status("p");
  EXPECT_EQ(r.status, "REVOKED");
  // Only "total" differs from the initial map, 7 in place of 0, so the update was merged although
  // the task was revoked.
  EXPECT_EQ(*r.result,
            (Json{{"processed", 0}, {"total", 7}, {"current_file", ""}, {"percent", 0}}));
  // Not strictly greater, as two readings of the clock may be equal.
  EXPECT_GE(r.updated_at, revoked_at);
  finish.open();
  w.wait_idle();
}

TEST(LocalWorker, AFinishedTaskReleasesItsFileContents) {
  TestTasks t;
  LocalWorker w(t.settings());
  w.submit_task("echo", "e", with_content(1000));
  // Queued or running, the task cannot end before the gate opens.
  EXPECT_EQ(w.get_task_status("e")->arguments->files.at(0).content.size(), 1000u);
  t.gate.open();
  w.wait_idle();
  const TaskRecord r = *w.get_task_status("e");
  EXPECT_EQ(r.status, "SUCCESS");
  EXPECT_EQ(r.arguments->files.at(0).filename, "a.pdf");
  // Only the bytes are dropped; the name checked above remains for readers.
  EXPECT_EQ(r.arguments->files.at(0).content, "");
  // Worker threads are named by their number.
  EXPECT_EQ((*r.result)["thread"], "norvex-worker_0");
}

TEST(LocalWorker, RefusesABatchThatWouldPassTheMemoryBound) {
  TestTasks t;
  LocalWorker w(t.settings(/*workers=*/1, /*max_bytes=*/100));
  TaskArguments first = with_content(60);
  first.results_dir = "first";
  w.submit_task("wait", "first", std::move(first));
  // 60 bytes held and 60 new make 120, past the bound of 100, whether "first" is queued or already
  // running. The refusal must leave the total at 60, or the next 40 would not fit.
  EXPECT_THROW(w.submit_task("wait", "second", with_content(60)), SubmitError);
  EXPECT_FALSE(w.get_task_status("second"));         // refused before anything was stored
  w.submit_task("wait", "small", with_content(40));  // exactly at the bound
  t.gate.open();
  // Ends both tasks, which takes the total from 100 back to 0. The gate stays open, so the next
  // task runs straight through.
  w.wait_idle();
  // Finished tasks hold no content any more: the bound is free again.
  w.submit_task("wait", "third", with_content(100));
  w.wait_idle();
  EXPECT_EQ(w.get_task_status("third")->status, "SUCCESS");
}

TEST(LocalWorker, ShutdownFinishesQueuedTasksThenRefuses) {
  TestTasks t;
  LocalWorker w(t.settings(/*workers=*/1));
  w.submit_task("wait", "a", named("a"));
  w.submit_task("wait", "b", named("b"));
  // shutdown blocks this thread until the tasks end, so another thread has to open the gate. The
  // pause makes it likely that shutdown is already waiting by then; the checks hold either way.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    t.gate.open();
  });
  w.shutdown();  // blocks until both have run
  // A std::thread destroyed without being joined ends the process.
  opener.join();
  EXPECT_EQ(w.get_task_status("a")->status, "SUCCESS");
  EXPECT_EQ(w.get_task_status("b")->status, "SUCCESS");
  EXPECT_THROW(w.submit_task("wait", "late", named("late")), SubmitError);
  // The record stored before the refusal stays.
  EXPECT_EQ(w.get_task_status("late")->status, "PROGRESS");
}

TEST(LocalWorker, RunsTheRetentionSweepAsATaskType) {
  // Sweep only folders of this test: the working directory and the results
  // root are a fresh temporary tree.
  testing::TempDir dir;
  // Two levels deep, so the folders just above the working directory still lie inside the
  // temporary tree.
  std::filesystem::create_directories(dir.path() / "a" / "b");
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path() / "a" / "b");
  // Declared before the worker, since the database must outlive the operations that refer to it.
  const Database db;  // the sweep reads no database
  WorkerSettings settings;
  settings.task_types = standard_task_types(BatchServices(db), dir.path() / "results");
  LocalWorker w(std::move(settings));  // the service's two task types
  TaskArguments args;
  args.days = 30;
  // Taken before the sweep and again after it, so the cutoff the sweep works out from its own
  // clock must fall between the two.
  const std::string before = iso_utc(now() - std::chrono::hours(24 * 30));
  w.submit_task("cleanup_old_results", "sweep", std::move(args));
  w.wait_idle();
  const std::string after = iso_utc(now() - std::chrono::hours(24 * 30));
  // The working directory belongs to the whole process, so it is put back only when the sweep has
  // ended, and before the temporary tree goes.
  std::filesystem::current_path(previous);

  const TaskRecord r = *w.get_task_status("sweep");
  EXPECT_EQ(r.status, "SUCCESS");
  EXPECT_EQ((*r.result)["removed"], Json::array());
  EXPECT_EQ((*r.result)["errors"], Json::array());
  const std::string cutoff = (*r.result)["cutoff"];
  // The first 19 characters, YYYY-MM-DDTHH:MM:SS, sort as text in order of time. Cutting there
  // leaves fractions of a second out of the comparison.
  EXPECT_LE(before.substr(0, 19), cutoff.substr(0, 19));
  EXPECT_LE(cutoff.substr(0, 19), after.substr(0, 19));
}

// The names of the threads that ran the units of a task's shared work: each
// of `units` units waits (bounded, so a fault fails instead of hanging) until
// `together` units have started, then records its thread's name.
WorkerSettings sharing_settings(int workers, std::size_t units, std::size_t together) {
  WorkerSettings s;
  s.max_workers = workers;
  // The two numbers are captured by copy because this function has returned by the time the task
  // runs.
  s.task_types = {{"share", [units, together](const TaskArguments&, const ProgressCallback&) {
                     std::mutex m;
                     std::condition_variable cv;
                     std::size_t started = 0;
                     std::set<std::string> names;
                     // The units, on whichever thread, use the locals above by reference, so the
                     // task may not go on to read names until finish() has returned.
                     SharedWork(units, [&](std::size_t) {
                       char name[32] = {};
                       pthread_getname_np(pthread_self(), name, sizeof name);
                       std::unique_lock lock(m);
                       ++started;
                       cv.notify_all();
                       // Waiting releases the mutex so other units can start. A thread held here
                       // cannot take a second unit, so with together at 4 the four units need four
                       // threads; with 1 the condition holds at once.
                       cv.wait_for(lock, std::chrono::seconds(20),
                                   [&] { return started >= together; });
                       names.insert(name);
                     }).finish();
                     Json out = Json::array();
                     // The set gives each name once and in sorted order, so the result does not
                     // depend on which thread was quickest.
                     for (const std::string& n : names) out.push_back(n);
                     return out;
                   }}};
  return s;
}

TEST(LocalWorker, IdleWorkersHelpWithTheSharedWorkOfARunningTask) {
  // One task on four workers: the three not started yet start and help.
  LocalWorker w(sharing_settings(/*workers=*/4, /*units=*/4, /*together=*/4));
  w.submit_task("share", "s", TaskArguments{});
  w.wait_idle();
  const TaskRecord r = *w.get_task_status("s");
  ASSERT_EQ(r.status, "SUCCESS");
  EXPECT_EQ(r.result->dump(),
            R"(["norvex-worker_0","norvex-worker_1","norvex-worker_2","norvex-worker_3"])");
}

TEST(LocalWorker, OneWorkerRunsItsSharedWorkAlone) {
  // together is 1 because a lone thread would otherwise sit out the 20 second limit. All six units
  // note the same name, which leaves one entry.
  LocalWorker w(sharing_settings(/*workers=*/1, /*units=*/6, /*together=*/1));
  w.submit_task("share", "s", TaskArguments{});
  w.wait_idle();
  EXPECT_EQ(w.get_task_status("s")->result->dump(), R"(["norvex-worker_0"])");
}

TEST(LocalWorker, AQueuedTaskGoesBeforeHelpingAndShutdownLetsSharedWorkFinish) {
  // "share" runs 100 short units on two workers; "count" reads how many had
  // run when it ran. A helper takes the queued "count" after its unit, long
  // before the shared work is done; shutting down meanwhile lets the shared
  // work finish (on the task's own thread if need be).
  std::atomic<int> units_run{0};
  std::atomic<bool> started{false};
  WorkerSettings s;
  s.max_workers = 2;
  s.task_types = {{"share",
                   [&](const TaskArguments&, const ProgressCallback&) {
                     SharedWork(100, [&](std::size_t) {
                       started = true;
                       // 100 units of 10 ms are about a second of work, or half a second on two
                       // threads, which leaves ample time to submit "count" in the middle.
                       std::this_thread::sleep_for(std::chrono::milliseconds(10));
                       ++units_run;
                     }).finish();
                     return Json(units_run.load());
                   }},
                  {"count", [&](const TaskArguments&, const ProgressCallback&) {
                     return Json(units_run.load());
                   }}};
  LocalWorker w(s);
  w.submit_task("share", "share", TaskArguments{});
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  w.submit_task("count", "count", TaskArguments{});
  // Waiting for "count" alone lets shutdown begin while the shared work is most likely still
  // going.
  wait_for(w, "count", "SUCCESS");
  w.shutdown();
  // Had the helper stayed until no unit was left, the count would be 99 or 100; a limit of 90
  // tells that apart and allows for a slow machine.
  EXPECT_LT(w.get_task_status("count")->result->get<int>(), 90);
  const TaskRecord share = *w.get_task_status("share");
  EXPECT_EQ(share.status, "SUCCESS");
  EXPECT_EQ(share.result->get<int>(), 100);
}

// The console lines a batch prints (log records, which carry their time, left out).
std::vector<std::string> printed_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  // Matches a line that begins with a date, a time and " [". Built once and reused, as compiling a
  // regex is costly.
  static const std::regex kLogRecord(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[)");
  for (std::string line; std::getline(in, line);) {
    if (!std::regex_search(line, kLogRecord)) lines.push_back(line);
  }
  return lines;
}

TEST(LocalWorker, ABatchHelpedByIdleWorkersGivesWhatItGivesAlone) {
  // Documents of every kind, so that helpers take valid, invalid and failing
  // ones out of order while the batch reports them in order.
  std::vector<FileItem> files;
  // Six rounds of five kinds make 30 files, enough for four workers to finish out of order.
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    files.push_back({"alpha" + n + ".pdf", testing::read_fixture("batch/alpha.pdf")});
    files.push_back({"empty" + n + ".pdf", ""});
    files.push_back({"two" + n + ".pdf", testing::read_fixture("batch/two_pages.pdf")});
    files.push_back({"text" + n + ".pdf", "not a pdf"});
    files.push_back({"mixed" + n + ".zip", testing::read_fixture("zip/mixed.zip")});
  }
  const Json rules = Json::parse(
      R"({"validations": {"signed": true, "must_contain": {"text": "Total"}},
          "fields": [{"name": "total", "lookFor": "Total due:", "type": "number"}]})");
  testing::TempDir dir;
  struct Run {
    Json result;
    std::vector<std::string> printed;
    std::string csv, report_json, extraction_log;  // their times of writing left out
  };
  // Times inside the reports differ from run to run; each becomes the word TIME so that the rest
  // can be compared exactly.
  auto without_time = [](const std::string& text) {
    return std::regex_replace(text, std::regex(R"(\d{4}-\d\d-\d\dT[0-9:.]+)"), "TIME");
  };
  const Database no_job_runs;  // the batch completes no watch-folder run
  auto run_on = [&](int workers) {
    WorkerSettings s;
    s.max_workers = workers;
    s.task_types = standard_task_types(BatchServices(no_job_runs), dir.path() / "results");
    LocalWorker w(s);
    // Named by the worker count, "1" or "4", so neither run finds the other's files.
    const std::filesystem::path folder = dir.path() / std::to_string(workers);
    TaskArguments args;
    // Copied, not moved, because the second run needs the same files.
    args.files = files;
    args.rules = rules;
    args.results_dir = folder.string();
    ::testing::internal::CaptureStdout();
    w.submit_task("process_pdfs", "batch", std::move(args));
    // Captured output is collected only after this returns, so what the workers print is all in
    // it.
    w.wait_idle();
    Run run;
    run.printed = printed_lines(::testing::internal::GetCapturedStdout());
    const TaskRecord r = *w.get_task_status("batch");
    EXPECT_EQ(r.status, "SUCCESS") << r.error.value_or("");
    run.result = (*r.result)["files"];
    // The CSV is found by its extension, while the other two files have fixed names.
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      if (e.path().extension() == ".csv") run.csv = testing::read_file(e.path());
    }
    run.report_json = without_time(testing::read_file(folder / "report.json"));
    run.extraction_log = without_time(testing::read_file(folder / "extraction_log.txt"));
    return run;
  };
  const Run alone = run_on(1);
  const Run helped = run_on(4);
  EXPECT_EQ(helped.result.dump(), alone.result.dump());
  EXPECT_EQ(helped.printed, alone.printed);
  // Without this, two runs that wrote no CSV would compare as equal.
  EXPECT_FALSE(alone.csv.empty());
  EXPECT_EQ(helped.csv, alone.csv);
  EXPECT_EQ(helped.report_json, alone.report_json);
  EXPECT_EQ(helped.extraction_log, alone.extraction_log);
  // The lines of each document stand together, in submission order.
  ASSERT_GE(alone.printed.size(), 3u);
  EXPECT_EQ(alone.printed[0], "Processing alpha0.pdf: received " +
                                  std::to_string(files[0].content.size()) + " bytes");
}

}  // namespace
}  // namespace norvex
