// The service record that the HTTP handlers share: the start-up settings,
// the logger, the recognition engine, the recognition slots and the request
// count with its self-stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "config.h"
#include "error.h"
#include "logger.h"

namespace glyphd {

// A first-come, first-served pool of slots. Waiting is asynchronous: a waiter
// is a callback, run exactly once, with true when it holds a slot or with
// false when its wait was cancelled first. A slot given back goes straight to
// the waiter that has waited longest, so a newcomer never overtakes.
// Thread-safe; no callback runs while the pool's lock is held.
class SlotPool {
 public:
  using Resume = std::move_only_function<void(bool)>;
  struct Waiter;

  // `slots` below 1 gives one slot.
  explicit SlotPool(int64_t slots);
  SlotPool(const SlotPool&) = delete;
  SlotPool& operator=(const SlotPool&) = delete;

  // Takes a slot when one is free (so nobody waits); never waits.
  bool tryTake();

  // Takes a free slot and runs `resume(true)` before returning, or queues
  // `resume` behind the earlier waiters. The handle serves to cancel().
  std::shared_ptr<Waiter> wait(Resume resume);

  // Ends a wait that has not been granted yet: its callback runs with false.
  // Does nothing for a wait already granted or cancelled.
  void cancel(const std::shared_ptr<Waiter>& waiter);

  // Gives one slot back, to the longest waiter if there is one. Does nothing
  // when no slot is held.
  void release();

  int64_t capacity() const { return capacity_; }
  int64_t held() const;     // slots in use
  int64_t waiting() const;  // waiters in the queue

 private:
  const int64_t capacity_;
  mutable std::mutex mu_;
  int64_t held_ = 0;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace glyphd
