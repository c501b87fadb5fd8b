// Work a task shares with idle threads: the units 0..n-1 of one function, each
// run exactly once, by the thread that made the work (which takes the first
// unit not yet taken whenever it waits) or by a thread its helpers lend. The
// task runner lends its idle workers to the task a worker runs, so a batch's
// documents spread over every worker that has nothing queued, and four
// batches on four workers end together instead of waiting for the slowest.
//
//   SharedWork work(docs.size(), [&](std::size_t i) { results[i] = check(docs[i]); });
//   for (std::size_t i = 0; i < docs.size(); ++i) {
//     work.wait_for(i);  // unit i has run, here or elsewhere
//     report(results[i]);
//   }
//
// Without helpers (no runner, or one worker) every unit runs on the calling
// thread, in order, as a plain loop would run them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace norvex {

// Units another thread may run.
class HelpSource {
 public:
  virtual ~HelpSource() = default;
  // Runs one unit nobody has taken yet; false when every unit is taken.
  virtual bool run_one() = 0;
};

// What lends threads to a task's shared work.
class WorkHelpers {
 public:
  virtual ~WorkHelpers() = default;
  // From now on, threads with nothing else to do may call `work->run_one()`.
  virtual void offer(std::shared_ptr<HelpSource> work) = 0;
  // No new thread starts on `work` (calls already begun end on their own).
  virtual void withdraw(const HelpSource* work) = 0;
  // How many threads have no task of their own (idle, or helping): what a
  // task may expect to help it, so that it splits its work only when that
  // pays.
  virtual std::size_t spare_count() const = 0;
};

// The helpers of the task the calling thread runs (or of the task whose unit
// it runs); null when none.
WorkHelpers* current_helpers();

// current_helpers()'s spare count; 0 without helpers.
std::size_t spare_helpers();

// Makes `helpers` the calling thread's helpers for the scope's lifetime.
class HelpersScope {
 public:
  explicit HelpersScope(WorkHelpers* helpers);
  ~HelpersScope();
  HelpersScope(const HelpersScope&) = delete;
  HelpersScope& operator=(const HelpersScope&) = delete;

 private:
  WorkHelpers* previous_;
};

class SharedWork {
 public:
  // Offers the units to the calling thread's helpers (when it has any).
  // `unit` must be safe to call from several threads at once.
  SharedWork(std::size_t count, std::function<void(std::size_t)> unit);
  // Runs what is left and waits for every unit; a unit's exception is lost
  // here (call finish() to see it).
  ~SharedWork();
  SharedWork(const SharedWork&) = delete;
  SharedWork& operator=(const SharedWork&) = delete;

  // Returns once unit `i` has run, running untaken units meanwhile; rethrows
  // what unit `i` threw.
  void wait_for(std::size_t i);
  // Returns once every unit has run; rethrows what the lowest-numbered
  // failing unit threw, as a plain loop that stops at a failure would.
  void finish();

 private:
  struct State : HelpSource {
    std::size_t count = 0;
    std::function<void(std::size_t)> unit;
    std::atomic<std::size_t> next{0};  // the next unit to take
    std::mutex mutex;                  // guards done, finished and errors
    std::condition_variable unit_done;
    std::vector<char> done;
    std::size_t finished = 0;  // units that have run
    std::vector<std::exception_ptr> errors;
    bool run_one() override;
  };
  void wait_all();

  std::shared_ptr<State> state_;
  WorkHelpers* helpers_ = nullptr;  // those it was offered to
};

}  // namespace norvex
