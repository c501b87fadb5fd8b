#include "app/utils/memory_budget.h"

#include <algorithm>
#include <cassert>

#include "app/utils/platform.h"

namespace norvex {

std::size_t default_document_memory(std::uint64_t physical_bytes) {
  constexpr std::uint64_t kFloor = 256 * kMiB;
  constexpr std::uint64_t kCeiling = 1536 * kMiB;
  return static_cast<std::size_t>(std::clamp(physical_bytes / 4, kFloor, kCeiling));
}

// ---- the budget ----

MemoryBudget::MemoryBudget(std::size_t capacity, std::function<void()> release,
                           std::size_t release_after)
    : release_(std::move(release)), release_after_(release_after), capacity_(capacity) {}

std::size_t MemoryBudget::capacity() const {
  std::lock_guard lock(mutex_);
  return capacity_;
}

void MemoryBudget::set_capacity(std::size_t capacity) {
  {
    std::lock_guard lock(mutex_);
    capacity_ = capacity;
  }
  turn_.notify_all();
}

std::size_t MemoryBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

std::size_t MemoryBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool MemoryBudget::try_take(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  // Room is kept for the first in line, or a stream of small takers would
  // keep a large one waiting for ever.
  const std::size_t held_for_queue = queue_.empty() ? 0 : queue_.front().bytes;
  if (in_use_ > capacity_ || held_for_queue > capacity_ - in_use_ ||
      bytes > capacity_ - in_use_ - held_for_queue) {
    return false;
  }
  in_use_ += bytes;
  highest_ = std::max(highest_, in_use_);
  return true;
}

std::size_t MemoryBudget::take(std::size_t bytes) {
  std::unique_lock lock(mutex_);
  bytes = std::min(bytes, capacity_ / 2);
  const std::uint64_t ticket = next_ticket_++;
  queue_.push_back({ticket, bytes});
  turn_.wait(lock, [&] {
    // The capacity may have been lowered meanwhile.
    queue_.front().bytes = std::min(queue_.front().bytes, capacity_ / 2);
    return queue_.front().ticket == ticket && in_use_ <= capacity_ &&
           queue_.front().bytes <= capacity_ - in_use_;
  });
  bytes = queue_.front().bytes;
  queue_.pop_front();
  in_use_ += bytes;
  highest_ = std::max(highest_, in_use_);
  lock.unlock();
  // The next in line may fit too.
  turn_.notify_all();
  return bytes;
}

void MemoryBudget::give_back(std::size_t bytes) {
  bool release = false;
  {
    std::lock_guard lock(mutex_);
    assert(bytes <= in_use_ && "more memory given back than was taken");
    in_use_ -= std::min(bytes, in_use_);
    if (release_ && highest_ - in_use_ >= release_after_) {
      highest_ = in_use_;
      release = true;
    }
  }
  turn_.notify_all();
  if (release) release_();
}

// ---- reservations ----

MemoryReservation MemoryReservation::wait_for(MemoryBudget& budget, std::size_t bytes) {
  if (bytes == 0) return {};
  return MemoryReservation(&budget, budget.take(bytes));
}

std::optional<MemoryReservation> MemoryReservation::try_now(MemoryBudget& budget,
                                                            std::size_t bytes) {
  if (bytes == 0) return MemoryReservation();
  if (!budget.try_take(bytes)) return std::nullopt;
  return MemoryReservation(&budget, bytes);
}

MemoryReservation& MemoryReservation::operator=(MemoryReservation&& other) noexcept {
  if (this != &other) {
    reset();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void MemoryReservation::reset() {
  if (budget_ != nullptr && bytes_ > 0) budget_->give_back(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

std::size_t MemoryReservation::keep_only(std::size_t bytes) {
  const std::size_t kept = std::min(bytes, bytes_);
  if (budget_ != nullptr && kept < bytes_) budget_->give_back(bytes_ - kept);
  budget_ = nullptr;
  bytes_ = 0;
  return kept;
}

// ---- the process's budget ----

MemoryBudget& document_memory() {
  // Never destroyed: threads' contexts give their memory back while the
  // process exits.
  static MemoryBudget* budget = [] {
    const std::optional<MemoryInfo> info = physical_memory();
    // Without the computer's size, the budget of a small one.
    const std::uint64_t physical = info ? info->total : std::uint64_t{2} << 30;
    return new MemoryBudget(default_document_memory(physical), return_free_memory_to_system);
  }();
  return *budget;
}

MemoryBudgetExceeded::MemoryBudgetExceeded()
    : std::runtime_error(
          "The service is busy: the memory for documents is in use by other work. Please try "
          "again in a moment.") {}

// ---- this thread's document work ----

namespace {

struct ThreadWork {
  int depth = 0;  // pieces of document work begun and not ended
  WhenMemoryIsShort policy = WhenMemoryIsShort::Wait;
  bool short_of_memory = false;  // an engine found the budget dry in this work
  bool has_room = false;         // engines draw from `room` alone
  std::size_t room = 0;          // set aside for this attempt's engines
  std::size_t room_used = 0;
};

ThreadWork& this_thread_work() {
  thread_local ThreadWork work;
  return work;
}

}  // namespace

MemoryPolicyScope::MemoryPolicyScope(WhenMemoryIsShort when)
    : previous_(std::exchange(this_thread_work().policy, when)) {}

MemoryPolicyScope::~MemoryPolicyScope() { this_thread_work().policy = previous_; }

bool draw_document_memory(std::size_t bytes) {
  ThreadWork& w = this_thread_work();
  if (w.has_room) {
    // Past its room an attempt fails at its engines' own limit.
    if (bytes > w.room - w.room_used) return false;
    w.room_used += bytes;
    return true;
  }
  if (document_memory().try_take(bytes)) return true;
  if (w.depth > 0) w.short_of_memory = true;
  return false;
}

void return_document_memory(std::size_t bytes) {
  ThreadWork& w = this_thread_work();
  if (w.has_room) {
    const std::size_t from_room = std::min(bytes, w.room_used);
    w.room_used -= from_room;
    bytes -= from_room;
  }
  if (bytes > 0) document_memory().give_back(bytes);
}

bool document_memory_short() { return this_thread_work().short_of_memory; }

namespace memory_detail {

bool Attempt::outermost() { return this_thread_work().depth == 0; }

WhenMemoryIsShort Attempt::policy() { return this_thread_work().policy; }

Attempt::Attempt(std::size_t own_bytes, bool set_aside) {
  ThreadWork& w = this_thread_work();
  MemoryBudget& budget = document_memory();
  if (set_aside) {
    // Everything in one turn: a caller that waits holds nothing meanwhile.
    room_ = MemoryReservation::wait_for(budget, own_bytes + kEngineMemoryLimit);
    w.room = room_.bytes() - std::min(own_bytes, room_.bytes());
    w.room_used = 0;
    w.has_room = true;
  } else if (own_bytes > 0) {
    if (w.policy == WhenMemoryIsShort::Refuse) {
      std::optional<MemoryReservation> now = MemoryReservation::try_now(budget, own_bytes);
      if (!now) throw MemoryBudgetExceeded();
      room_ = std::move(*now);
    } else {
      room_ = MemoryReservation::wait_for(budget, own_bytes);
    }
  }
  w.short_of_memory = false;
  ++w.depth;
}

Attempt::~Attempt() {
  ThreadWork& w = this_thread_work();
  --w.depth;
  w.short_of_memory = false;
  if (w.has_room) {
    // What the engines still hold (a context's caches) stays taken as an
    // ordinary draw; the rest of the room goes back.
    room_.keep_only(w.room_used);
    w.has_room = false;
    w.room = 0;
    w.room_used = 0;
  }
}

}  // namespace memory_detail

}  // namespace norvex
