// The memory budget of the process's document work: what MuPDF's contexts
// hold, the decompressed entries of archives, and whatever engine later holds
// a document's pages (OCR, rendering). Every limit of one document (MuPDF's
// per-context limit, the archive caps) still holds; the budget bounds them
// all together, so that many hostile documents at once make the service
// wait or refuse instead of growing without end.
//
// Two ways to use it:
//   - bytes known beforehand (an entry about to be decompressed) are taken
//     with a MemoryReservation, waiting their turn or refused;
//   - an engine that holds memory as it goes (MuPDF's allocator) draws it
//     with draw_document_memory inside a piece of document work
//     (run_document_work), which decides what happens when the budget runs
//     dry: the work waits its turn and runs again with room of its own (a
//     batch's document), or fails with MemoryBudgetExceeded (the
//     single-document routes answer 503).
//
// Freed memory goes back to the system after large work (the allocator keeps
// freed pages otherwise). Thread-safe throughout.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace norvex {

inline constexpr std::size_t kMiB = std::size_t{1} << 20;

// The most one engine may hold for one document (MuPDF's per-context limit):
// what a second attempt of a piece of work sets aside for its engines.
inline constexpr std::size_t kEngineMemoryLimit = 512 * kMiB;

// The budget's default size: a quarter of the computer's memory, at most
// 1.5 GiB (what a service beside the user's other programs may hold for
// documents), at least 256 MiB.
std::size_t default_document_memory(std::uint64_t physical_bytes);

class MemoryBudget {
 public:
  // Once what is in use has fallen `release_after` bytes below its highest
  // since the last time, `release` runs (outside the budget's lock) to
  // return freed memory to the system: after large work, not while work of
  // a steady size comes and goes.
  explicit MemoryBudget(std::size_t capacity, std::function<void()> release = {},
                        std::size_t release_after = 64 * kMiB);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;
  ~MemoryBudget() = default;

  std::size_t capacity() const;
  // Changes the capacity (tests, benches); what is in use stays taken.
  void set_capacity(std::size_t capacity);
  // Bytes taken and not yet given back, as of now.
  std::size_t in_use() const;
  // Callers waiting in take(), as of now.
  std::size_t waiting() const;

  // Takes `bytes` when they fit now beside what is in use, leaving room for
  // the caller first in line in take(). Never waits.
  bool try_take(std::size_t bytes);
  // Takes `bytes`, waiting in turn (first come, first served) until they fit.
  // A request larger than half the capacity takes half the capacity (which
  // frees up even while idle threads keep small amounts); returns the bytes
  // taken.
  std::size_t take(std::size_t bytes);
  void give_back(std::size_t bytes);

 private:
  const std::function<void()> release_;
  const std::size_t release_after_;

  mutable std::mutex mutex_;  // guards capacity_, in_use_, queue_, next_ticket_, highest_
  std::condition_variable turn_;
  std::size_t capacity_;
  std::size_t in_use_ = 0;
  struct Waiter {
    std::uint64_t ticket;
    std::size_t bytes;
  };
  std::deque<Waiter> queue_;  // in arrival order
  std::uint64_t next_ticket_ = 0;
  std::size_t highest_ = 0;  // in use, since release_ last ran
};

// Bytes held from a budget for as long as the reservation lives.
class MemoryReservation {
 public:
  MemoryReservation() = default;
  // Waits its turn (MemoryBudget::take).
  static MemoryReservation wait_for(MemoryBudget& budget, std::size_t bytes);
  // Nothing when the bytes do not fit now.
  static std::optional<MemoryReservation> try_now(MemoryBudget& budget, std::size_t bytes);
  ~MemoryReservation() { reset(); }
  MemoryReservation(const MemoryReservation&) = delete;
  MemoryReservation& operator=(const MemoryReservation&) = delete;
  MemoryReservation(MemoryReservation&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  MemoryReservation& operator=(MemoryReservation&& other) noexcept;

  std::size_t bytes() const { return bytes_; }
  // Gives the bytes back now.
  void reset();
  // Gives back all but `bytes` of them and lets those stay taken, for the
  // holder to give back itself; returns the bytes kept.
  std::size_t keep_only(std::size_t bytes);

 private:
  MemoryReservation(MemoryBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
  MemoryBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

// The process's budget for document work: default_document_memory of the
// computer's memory, releasing freed memory to the system. A global because
// MuPDF's allocator callbacks and the threads' own contexts reach it.
MemoryBudget& document_memory();
// How long a caller refused for memory is asked to wait before it tries
// again: about what most documents take, so that their memory is free again.
inline constexpr int kMemoryRetrySeconds = 10;

// Document work found the budget used up: the service is busy. what() says
// so in words fit for a client.
class MemoryBudgetExceeded : public std::runtime_error {
 public:
  MemoryBudgetExceeded();
};

// What document work on this thread does when the budget runs dry.
enum class WhenMemoryIsShort {
  Wait,    // run again once room of its own is free (the default)
  Refuse,  // fail with MemoryBudgetExceeded (request threads)
};

// Sets what the outermost document work begun on this thread does, for the
// scope's lifetime.
class MemoryPolicyScope {
 public:
  explicit MemoryPolicyScope(WhenMemoryIsShort when);
  ~MemoryPolicyScope();
  MemoryPolicyScope(const MemoryPolicyScope&) = delete;
  MemoryPolicyScope& operator=(const MemoryPolicyScope&) = delete;

 private:
  WhenMemoryIsShort previous_;
};

// ---- for engines that hold memory as they go ----

// Draws `bytes` for the calling thread's engine: from the room set aside for
// its work (a second attempt), else from the process's budget when they fit
// now. False when they do not; in the budget's case the thread's work is then
// short of memory (document_memory_short()) and must give up. Never waits.
bool draw_document_memory(std::size_t bytes);
// Gives back what draw_document_memory gave.
void return_document_memory(std::size_t bytes);
// True when an engine of the calling thread's work could not draw memory
// from the budget since the work began: its results cannot be trusted, and
// the engine throws MemoryBudgetExceeded.
bool document_memory_short();

namespace memory_detail {
// One attempt of a piece of document work on this thread.
class Attempt {
 public:
  // `set_aside`: room for this attempt's engines alone (0: they draw from
  // the budget as they go); `own_bytes`: what the work holds itself.
  Attempt(std::size_t own_bytes, bool set_aside);
  ~Attempt();
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;
  static bool outermost();
  static WhenMemoryIsShort policy();

 private:
  MemoryReservation room_;  // the work's own bytes, and the set-aside room
};
}  // namespace memory_detail

// Runs `work` as one piece of document work on this thread and returns what
// it returns. `own_bytes` is memory the work holds itself (a decompressed
// entry), taken from the budget for each attempt. When the budget runs dry
// under the work (MemoryBudgetExceeded from inside), the thread's policy
// decides: Refuse lets it through to the caller; Wait runs `work` once more
// with `own_bytes` and kEngineMemoryLimit set aside for it alone, taken in
// turn, so that it cannot meet a full budget again (its engines then fail at
// their own limit). Inside another piece of work, `work` is simply part of
// it: the outermost piece decides. `work` must be safe to run twice.
template <typename F>
std::invoke_result_t<F&> run_document_work(F&& work, std::size_t own_bytes = 0) {
  if (!memory_detail::Attempt::outermost()) return work();
  try {
    const memory_detail::Attempt first(own_bytes, /*set_aside=*/false);
    return work();
  } catch (const MemoryBudgetExceeded&) {
    if (memory_detail::Attempt::policy() == WhenMemoryIsShort::Refuse) throw;
  }
  const memory_detail::Attempt second(own_bytes, /*set_aside=*/true);
  return work();
}

}  // namespace norvex
