/*
 * Gives tests their files, threads and memory limits, mostly as objects whose destructors undo the
 * setup. Fixture reads resolve a path under the source tree and go through the general file
 * reader, so a missing file throws. DocumentMemoryForTest changes a budget shared by the whole
 * process, so two of them must nest, the later one ending first, for the original capacity to come
 * back.
 */
#include "tests/test_support.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace norvex::testing {

std::filesystem::path fixture_path(const std::string& relative) {
  return std::filesystem::path(NORVEX_SOURCE_DIR) / "tests" / "fixtures" / relative;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  // An empty file sets failbit on `s` here, not on `in`, and still yields an empty string.
  s << in.rdbuf();
  return s.str();
}

std::string read_fixture(const std::string& relative) { return read_file(fixture_path(relative)); }

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

bool run_on_small_stack(const std::function<void()>& work, std::size_t stack_bytes) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // Passing the address of `work` is enough because the join below keeps the caller's reference
  // alive until the thread ends.
  const bool started =
      pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&work)) == 0;
  if (started) pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return started;
}

TempDir::TempDir() {
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("norvex-test-" + std::to_string(rd()) + std::to_string(rd()));
    // False means the name already exists, so another draw is tried and an existing folder is
    // never adopted.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ThreadHelpers::~ThreadHelpers() {
  for (std::thread& t : running_) t.join();
}

void ThreadHelpers::offer(std::shared_ptr<HelpSource> work) {
  ++offers;
  for (int i = 0; i < threads_; ++i) {
    // Each thread's copy of the shared_ptr keeps the work alive after offer() returns.
    running_.emplace_back([work] {
      while (work->run_one()) {
      }
    });
  }
}

void until_waiting(const MemoryBudget& budget, std::size_t n) {
  while (budget.waiting() != n) std::this_thread::yield();
}

DocumentMemoryForTest::DocumentMemoryForTest(std::size_t capacity, std::size_t held)
    : previous_(document_memory().capacity()) {
  // With 10 MiB already in use and a capacity of 64 MiB, the limit becomes 74 MiB, leaving 64 MiB
  // free.
  document_memory().set_capacity(capacity + document_memory().in_use());
  std::optional<MemoryReservation> now = MemoryReservation::try_now(document_memory(), held);
  EXPECT_TRUE(now) << "the budget cannot hold " << held << " bytes besides what is in use";
  if (now) held_ = std::move(*now);
}

DocumentMemoryForTest::~DocumentMemoryForTest() {
  held_.reset();
  document_memory().set_capacity(previous_);
}

}  // namespace norvex::testing
