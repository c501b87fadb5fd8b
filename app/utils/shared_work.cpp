/*
 * Hands out unit numbers from one atomic counter, so that the owner and lent threads get different
 * units, and records their outcomes under a mutex. The constructor offers the state to the
 * thread's current helpers. Waiting runs untaken units first and sleeps only when none is left.
 */
#include "app/utils/shared_work.h"

#include <utility>

namespace norvex {

namespace {

thread_local WorkHelpers* t_helpers = nullptr;

}  // namespace

WorkHelpers* current_helpers() { return t_helpers; }

std::size_t spare_helpers() { return t_helpers == nullptr ? 0 : t_helpers->spare_count(); }

HelpersScope::HelpersScope(WorkHelpers* helpers) : previous_(t_helpers) { t_helpers = helpers; }

HelpersScope::~HelpersScope() { t_helpers = previous_; }

bool SharedWork::State::run_one() {
  // The counter keeps growing past count on late calls; those get k >= count and touch nothing
  // else.
  const std::size_t k = next.fetch_add(1);
  if (k >= count) return false;
  std::exception_ptr error;
  try {
    unit(k);
  } catch (...) {
    error = std::current_exception();
  }
  {
    // The error and the done flag change under one lock, so a waiter that sees the flag also sees
    // the error.
    std::lock_guard lock(mutex);
    errors[k] = std::move(error);
    done[k] = 1;
    ++finished;
  }
  unit_done.notify_all();
  return true;
}

SharedWork::SharedWork(std::size_t count, std::function<void(std::size_t)> unit)
    : state_(std::make_shared<State>()) {
  state_->count = count;
  state_->unit = std::move(unit);
  state_->done.assign(count, 0);
  state_->errors.resize(count);
  // One unit needs no help: the calling thread runs it.
  if (count > 1 && (helpers_ = current_helpers()) != nullptr) helpers_->offer(state_);
}

SharedWork::~SharedWork() { wait_all(); }

void SharedWork::wait_for(std::size_t i) {
  State& s = *state_;
  for (;;) {
    {
      std::lock_guard lock(s.mutex);
      if (s.done[i] != 0) {
        if (s.errors[i]) std::rethrow_exception(s.errors[i]);
        return;
      }
    }
    // Units are taken in order: while unit i is untaken, this takes it or
    // one before it.
    if (!s.run_one()) break;
  }
  std::unique_lock lock(s.mutex);
  s.unit_done.wait(lock, [&] { return s.done[i] != 0; });
  if (s.errors[i]) std::rethrow_exception(s.errors[i]);
}

void SharedWork::finish() {
  wait_all();
  for (const std::exception_ptr& e : state_->errors) {
    if (e) std::rethrow_exception(e);
  }
}

void SharedWork::wait_all() {
  State& s = *state_;
  while (s.run_one()) {
  }
  if (helpers_ != nullptr) {
    helpers_->withdraw(&s);
    helpers_ = nullptr;
  }
  // Other threads may still be inside a unit that refers to the caller's locals, so this must not
  // return before they end.
  std::unique_lock lock(s.mutex);
  s.unit_done.wait(lock, [&] { return s.finished == s.count; });
}

}  // namespace norvex
