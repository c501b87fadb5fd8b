#include "app/utils/memory_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/test_support.h"

namespace norvex {
namespace {

using testing::until_waiting;

TEST(DefaultDocumentMemory, IsAQuarterOfTheComputerWithinItsFloorAndCeiling) {
  struct Case {
    const char* why;
    std::uint64_t physical;
    std::size_t expected;
  };
  const Case cases[] = {
      {"a large computer stops at the ceiling", std::uint64_t{64} << 30, 1536 * kMiB},
      {"a 24 GiB computer stops at the ceiling too", std::uint64_t{24} << 30, 1536 * kMiB},
      {"a 4 GiB computer gives a quarter", std::uint64_t{4} << 30, 1024 * kMiB},
      {"a tiny one keeps the floor", std::uint64_t{512} << 20, 256 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(default_document_memory(c.physical), c.expected);
  }
}

TEST(MemoryBudget, TakesWhatFitsAndRefusesTheRest) {
  MemoryBudget budget(100);
  EXPECT_TRUE(budget.try_take(60));
  EXPECT_TRUE(budget.try_take(40));
  EXPECT_FALSE(budget.try_take(1)) << "nothing is left";
  budget.give_back(30);
  EXPECT_FALSE(budget.try_take(31));
  EXPECT_TRUE(budget.try_take(30));
  EXPECT_EQ(budget.in_use(), 100u);
}

TEST(MemoryBudget, AWaitingTakerGetsItsBytesOnceEnoughIsGivenBack) {
  MemoryBudget budget(100);
  ASSERT_TRUE(budget.try_take(90));
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    EXPECT_EQ(budget.take(40), 40u);
    taken = true;
  });
  until_waiting(budget, 1);
  EXPECT_FALSE(taken);
  // Room is kept for the one in line: a small taker no longer slips past it.
  EXPECT_FALSE(budget.try_take(5));
  budget.give_back(90);
  waiter.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(budget.in_use(), 40u);
}

TEST(MemoryBudget, WaitingTakersAreServedInTurn) {
  MemoryBudget budget(100);
  ASSERT_TRUE(budget.try_take(100));
  std::thread first([&] { budget.take(50); });
  until_waiting(budget, 1);
  std::thread second([&] { budget.take(10); });
  until_waiting(budget, 2);
  // Room for the second alone: it still waits behind the first.
  budget.give_back(20);
  EXPECT_EQ(budget.waiting(), 2u);
  budget.give_back(30);
  first.join();
  EXPECT_EQ(budget.waiting(), 1u) << "the second waits for room of its own";
  budget.give_back(10);
  second.join();
  EXPECT_EQ(budget.in_use(), 100u);
}

TEST(MemoryBudget, ALargeRequestTakesHalfTheCapacity) {
  // So that it is served even while idle threads keep a little drawn.
  MemoryBudget budget(100);
  ASSERT_TRUE(budget.try_take(10));
  EXPECT_EQ(budget.take(500), 50u);
  EXPECT_EQ(budget.in_use(), 60u);
}

TEST(MemoryBudget, ReleasesFreedMemoryAfterLargeWorkOnly) {
  int releases = 0;
  MemoryBudget budget(
      1000, [&] { ++releases; }, /*release_after=*/50);
  // Work of a steady size comes and goes: its memory is soon used again.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(budget.try_take(40));
    budget.give_back(40);
  }
  EXPECT_EQ(releases, 0);
  // Large work ends: what is in use falls far below its highest.
  ASSERT_TRUE(budget.try_take(300));
  budget.give_back(30);
  EXPECT_EQ(releases, 0) << "a little given back is not worth the system call";
  budget.give_back(270);
  EXPECT_EQ(releases, 1);
  ASSERT_TRUE(budget.try_take(40));
  budget.give_back(40);
  EXPECT_EQ(releases, 1) << "the highest counts from the last release on";
}

TEST(MemoryReservation, GivesItsBytesBackWhenItEnds) {
  MemoryBudget budget(100);
  {
    MemoryReservation r = MemoryReservation::wait_for(budget, 70);
    EXPECT_EQ(r.bytes(), 50u) << "at most half the capacity";
    std::optional<MemoryReservation> more = MemoryReservation::try_now(budget, 60);
    EXPECT_FALSE(more);
    more = MemoryReservation::try_now(budget, 50);
    ASSERT_TRUE(more);
    MemoryReservation moved = std::move(*more);
    EXPECT_EQ(budget.in_use(), 100u);
  }
  EXPECT_EQ(budget.in_use(), 0u);
  MemoryReservation partly = MemoryReservation::wait_for(budget, 40);
  EXPECT_EQ(partly.keep_only(15), 15u);
  EXPECT_EQ(budget.in_use(), 15u) << "the kept bytes stay taken for their holder";
  budget.give_back(15);
}

// ---- document work against the process's budget ----

// The process's budget at a size of the test's choosing; none of it must be
// in use when the test starts.
class ProcessBudget : public testing::DocumentMemoryForTest {
 public:
  explicit ProcessBudget(std::size_t capacity, std::size_t held = 0)
      : DocumentMemoryForTest(capacity, (check_unused(), held)) {}

 private:
  static void check_unused() {
    EXPECT_EQ(document_memory().in_use(), 0u) << "another test left memory drawn";
  }
};

// An engine that holds `bytes` while it works, as MuPDF's allocator draws.
struct FakeEngine {
  std::size_t bytes;
  int runs = 0;
  std::size_t run() {
    ++runs;
    if (!draw_document_memory(bytes)) {
      if (document_memory_short()) throw MemoryBudgetExceeded();
      return 0;  // its own limit: an ordinary result
    }
    return_document_memory(bytes);
    return bytes;
  }
};

TEST(RunDocumentWork, DrawsFromTheBudgetAndGivesItAllBack) {
  const ProcessBudget budget(100 * kMiB);
  FakeEngine engine{30 * kMiB};
  EXPECT_EQ(run_document_work([&] { return engine.run(); }), 30 * kMiB);
  EXPECT_EQ(engine.runs, 1);
  EXPECT_EQ(document_memory().in_use(), 0u);
}

TEST(RunDocumentWork, RefusesWorkThatFindsTheBudgetDryWhenTheThreadDoesNotWait) {
  const ProcessBudget budget(100 * kMiB, /*held=*/50 * kMiB);
  const MemoryPolicyScope refuse(WhenMemoryIsShort::Refuse);
  FakeEngine engine{60 * kMiB};
  EXPECT_THROW(run_document_work([&] { return engine.run(); }), MemoryBudgetExceeded);
  EXPECT_EQ(engine.runs, 1) << "refused work is not tried again";
  // Its own bytes are not there either: refused before it starts.
  FakeEngine small{kMiB};
  EXPECT_THROW(run_document_work([&] { return small.run(); }, /*own_bytes=*/60 * kMiB),
               MemoryBudgetExceeded);
  EXPECT_EQ(small.runs, 0);
  EXPECT_EQ(document_memory().in_use(), 50 * kMiB);
}

TEST(RunDocumentWork, WaitsItsTurnAndRunsAgainWithRoomOfItsOwn) {
  ProcessBudget budget(100 * kMiB, /*held=*/80 * kMiB);
  FakeEngine engine{30 * kMiB};
  std::size_t got = 0;
  std::thread worker([&] { got = run_document_work([&] { return engine.run(); }); });
  // The first run found the budget dry; the second waits for its room.
  until_waiting(document_memory(), 1);
  EXPECT_EQ(engine.runs, 1);
  budget.let_go();
  worker.join();
  EXPECT_EQ(engine.runs, 2);
  EXPECT_EQ(got, 30 * kMiB);
  EXPECT_EQ(document_memory().in_use(), 0u);
}

TEST(RunDocumentWork, ASecondRunMeetsItsEnginesOwnLimitAndNotTheBudget) {
  // Room of its own is at most half the budget: past it the engine fails
  // as at its own limit, an ordinary result, and nobody waits for ever.
  const ProcessBudget budget(100 * kMiB, /*held=*/40 * kMiB);
  FakeEngine engine{70 * kMiB};
  EXPECT_EQ(run_document_work([&] { return engine.run(); }), 0u);
  EXPECT_EQ(engine.runs, 2);
  EXPECT_EQ(document_memory().in_use(), 40 * kMiB);
}

TEST(RunDocumentWork, InnerWorkIsPartOfTheOutermostPiece) {
  const ProcessBudget budget(100 * kMiB, /*held=*/50 * kMiB);
  FakeEngine engine{60 * kMiB};
  int outer_runs = 0;
  const std::size_t got = run_document_work([&] {
    ++outer_runs;
    return run_document_work([&] { return engine.run(); });
  });
  EXPECT_EQ(got, 0u) << "room of its own is half the budget, less than the engine holds";
  EXPECT_EQ(outer_runs, 2) << "the outer piece runs again, not the inner alone";
  EXPECT_EQ(engine.runs, 2);
}

}  // namespace
}  // namespace norvex
