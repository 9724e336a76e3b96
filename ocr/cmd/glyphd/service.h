// The service record that the HTTP handlers share: the start-up settings,
// the logger, the recognition engine, the recognition slots and the request
// count with its self-stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "config.h"
#include "engine.h"
#include "error.h"
#include "http_server.h"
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
  uint64_t granted() const;  // slots handed out since the pool was made

 private:
  const int64_t capacity_;
  mutable std::mutex mu_;
  int64_t held_ = 0;
  uint64_t granted_ = 0;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

// Runs `trim` on a thread of its own once the pool has stood idle (no slot
// held, none handed out) for a whole `period`, and then not again until a
// slot has been used. Under load the allocator keeps the memory that large
// requests freed, ready for the next ones; at rest `trim` gives it back.
class IdleTrimmer {
 public:
  IdleTrimmer(const SlotPool& pool, std::chrono::milliseconds period, std::function<void()> trim);
  // Stops the thread; a `trim` under way finishes first.
  ~IdleTrimmer() = default;

 private:
  std::jthread thread_;
};

// The record the route handlers share; one for the life of the process.
class Service {
 public:
  // `ocr` may be an engine without runners (it then fails every request).
  // `shutdownHook` is the self-stop that the request limit starts; it must
  // not throw. Empty: the limit counts but stops nothing.
  Service(Config cfg, Logger& logger, std::unique_ptr<Engine> ocr, std::function<void()> shutdownHook);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Waits, without a limit of its own and without blocking the thread, for a
  // recognition slot. True once a slot is held; false when the request's
  // context ended first (no slot held). When both hold at the moment of the
  // test, either answer is possible: a free slot is not preferred. False as
  // well when the request's answer falls due first (the write limit is near,
  // a graceful stop's grace is over): a due request never takes a slot.
  asio::awaitable<bool> acquire(RequestContext& ctx);

  // Gives the held slot back (to the longest waiter, if any).
  void release();

  // Counts a request that held a slot: true when the count has reached the
  // request limit (every later count too), for then the service is to stop
  // once the request's answer is out. Without a limit, counts nothing and
  // gives false.
  bool countRequest();

  // Starts the self-stop in a thread of its own; nothing without one.
  void startSelfStop();

  const Config cfg;
  Logger& logger;
  const std::unique_ptr<Engine> ocr;
  SlotPool inflight;
  const int64_t maxRequests;         // <= 0: no limit
  std::atomic<int64_t> reqCount{0};  // changed only while maxRequests > 0

 private:
  const std::function<void()> shutdownHook_;
};

// Builds the engine (its error is passed on unchanged) and the service
// around it: maxInflight slots (at least 1), the request limit maxRequests
// and the self-stop it starts.
Result<std::unique_ptr<Service>> newService(Config cfg, Logger& logger, std::function<void()> shutdownHook);

// Runs `task` as a task of its own, on a new detached thread; where the
// system refuses a thread, runs it here and now instead, so that it is never
// lost. For short tasks that must not throw (a graceful stop only starts).
void startTask(std::function<void()> task);

}  // namespace glyphd
