// Small helpers shared by the unit tests: fixtures and temporary folders.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/utils/memory_budget.h"
#include "app/utils/shared_work.h"

namespace norvex::testing {

// tests/fixtures/{relative}
std::filesystem::path fixture_path(const std::string& relative);
// The fixture's bytes; fails the calling test (throws) when it is missing.
std::string read_fixture(const std::string& relative);
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// Runs `work` on a new thread whose stack is `stack_bytes` (1 MiB by default)
// and waits for it; false when the thread could not be started.
bool run_on_small_stack(const std::function<void()>& work, std::size_t stack_bytes = 1 << 20);

// A system clock the test moves by hand; thread-safe.
class ManualClock {
 public:
  using Clock = std::chrono::system_clock;
  explicit ManualClock(Clock::time_point t) : ns_(t.time_since_epoch().count()) {}
  void set(Clock::time_point t) { ns_ = t.time_since_epoch().count(); }
  Clock::time_point now() const { return Clock::time_point(Clock::duration(ns_.load())); }

 private:
  std::atomic<Clock::rep> ns_;
};

// A fresh folder under the system's temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Helpers that give each offered work `threads` threads of their own, which
// run its units until none is left (joined on destruction). Counts the offers
// and withdrawals.
class ThreadHelpers : public WorkHelpers {
 public:
  explicit ThreadHelpers(int threads) : threads_(threads) {}
  ~ThreadHelpers() override;
  void offer(std::shared_ptr<HelpSource> work) override;
  void withdraw(const HelpSource*) override { ++withdrawals; }
  std::size_t spare_count() const override { return static_cast<std::size_t>(threads_); }
  int offers = 0;
  int withdrawals = 0;

 private:
  int threads_;
  std::vector<std::thread> running_;
};

// Blocks until `budget` has `n` callers waiting in take(): they are then in
// line, whatever the threads' timing.
void until_waiting(const MemoryBudget& budget, std::size_t n);

// The process's document memory budget at `capacity` bytes for one test,
// beside what is in use already (what earlier tests' threads keep drawn),
// with `held` of them taken by the test meanwhile (let_go() gives them
// back), as other work would hold them.
class DocumentMemoryForTest {
 public:
  explicit DocumentMemoryForTest(std::size_t capacity, std::size_t held = 0);
  ~DocumentMemoryForTest();
  DocumentMemoryForTest(const DocumentMemoryForTest&) = delete;
  DocumentMemoryForTest& operator=(const DocumentMemoryForTest&) = delete;
  void let_go() { held_.reset(); }

 private:
  std::size_t previous_;
  MemoryReservation held_;
};

}  // namespace norvex::testing
