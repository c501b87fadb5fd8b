/*
 * Tests how numbered units are shared between the calling thread and lent ones: their order
 * without helpers, one run per unit with them, overlap in time, the path of exceptions, and when
 * work is offered at all. Tests that share work with helpers declare the helpers and their scope
 * before the work, so the work is destroyed, and its offer withdrawn, while the helpers still
 * exist.
 */
#include "app/utils/shared_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "tests/test_support.h"

namespace norvex {
namespace {

using testing::ThreadHelpers;

TEST(SharedWork, WithoutHelpersEveryUnitRunsHereInOrder) {
  ASSERT_EQ(current_helpers(), nullptr);
  // These containers need no lock because this test expects one thread to run all the units.
  std::vector<std::size_t> order;
  std::set<std::thread::id> threads;
  SharedWork work(5, [&](std::size_t i) {
    order.push_back(i);
    threads.insert(std::this_thread::get_id());
  });
  work.wait_for(2);
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2}));  // nothing ran ahead
  work.finish();
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(SharedWork, WithHelpersEveryUnitRunsOnceAndWaitForSeesItsUnitDone) {
  ThreadHelpers helpers(3);
  const HelpersScope scope(&helpers);
  constexpr std::size_t kUnits = 400;
  std::vector<std::atomic<int>> runs(kUnits);
  {
    SharedWork work(kUnits, [&](std::size_t i) { ++runs[i]; });
    for (std::size_t i = 0; i < kUnits; ++i) {
      work.wait_for(i);
      EXPECT_EQ(runs[i].load(), 1) << "unit " << i;
    }
    work.finish();
  }
  for (std::size_t i = 0; i < kUnits; ++i) EXPECT_EQ(runs[i].load(), 1) << "unit " << i;
  EXPECT_EQ(helpers.offers, 1);
  // finish() withdraws the offer and clears the pointer, so the destructor's second wait does not
  // withdraw it again.
  EXPECT_EQ(helpers.withdrawals, 1);
}

TEST(SharedWork, AnotherThreadTakesTheNextUnitWhileOneIsBusy) {
  ThreadHelpers helpers(1);
  const HelpersScope scope(&helpers);
  std::mutex m;
  std::condition_variable cv;
  bool unit1_ran = false;
  SharedWork work(2, [&](std::size_t i) {
    // The wait below releases this mutex, which lets unit 1 enter while unit 0 is still running.
    std::unique_lock lock(m);
    if (i == 1) {
      unit1_ran = true;
      cv.notify_all();
      return;
    }
    // Unit 0 (taken by whoever comes first) waits for unit 1, which only
    // another thread can run meanwhile; the wait is bounded so a fault
    // fails the test instead of hanging it.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return unit1_ran; });
  });
  work.finish();
  std::lock_guard lock(m);
  EXPECT_TRUE(unit1_ran);
}

TEST(SharedWork, ErrorsComeBackFromTheirUnitsAndTheFirstFromFinish) {
  ThreadHelpers helpers(2);
  const HelpersScope scope(&helpers);
  std::vector<std::atomic<int>> runs(10);
  SharedWork work(10, [&](std::size_t i) {
    ++runs[i];
    if (i == 3 || i == 7) throw std::runtime_error("unit " + std::to_string(i));
  });
  // Unit 3 was taken earlier and throws, but wait_for reports only the outcome of the unit it is
  // asked about.
  EXPECT_NO_THROW(work.wait_for(5));
  try {
    work.wait_for(7);
    ADD_FAILURE() << "unit 7's error did not come back";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "unit 7");
  }
  try {
    work.finish();
    ADD_FAILURE() << "finish gave no error";
  } catch (const std::runtime_error& e) {
    // Errors stay stored after a rethrow; finish() scans from index 0, so unit 3 comes before unit
    // 7.
    EXPECT_STREQ(e.what(), "unit 3");
  }
  // A throwing unit does not stop the ones after it.
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(runs[i].load(), 1) << "unit " << i;
}

TEST(SharedWork, ASingleUnitIsNotOffered) {
  ThreadHelpers helpers(1);
  const HelpersScope scope(&helpers);
  int ran = 0;
  SharedWork(1, [&](std::size_t) { ++ran; }).finish();
  // With no units, finished equals count from the start, so finish() returns at once.
  SharedWork(0, [&](std::size_t) { ++ran; }).finish();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(helpers.offers, 0);
}

TEST(HelpersScope, RestoresTheHelpersBeforeIt) {
  ThreadHelpers outer(0), inner(0);
  {
    const HelpersScope a(&outer);
    {
      const HelpersScope b(&inner);
      EXPECT_EQ(current_helpers(), &inner);
    }
    EXPECT_EQ(current_helpers(), &outer);
  }
  EXPECT_EQ(current_helpers(), nullptr);
}

}  // namespace
}  // namespace norvex
