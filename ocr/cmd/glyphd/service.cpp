#include "service.h"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace glyphd {

struct SlotPool::Waiter {
  Resume resume;
  bool pending = true;  // queued, neither granted nor cancelled
};

SlotPool::SlotPool(int64_t slots) : capacity_(std::max<int64_t>(slots, 1)) {}

bool SlotPool::tryTake() {
  std::lock_guard lock(mu_);
  if (held_ >= capacity_) return false;
  ++held_;
  ++granted_;
  return true;
}

std::shared_ptr<SlotPool::Waiter> SlotPool::wait(Resume resume) {
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mu_);
    if (held_ >= capacity_) {
      waiter->resume = std::move(resume);
      queue_.push_back(waiter);
      return waiter;
    }
    ++held_;
    ++granted_;
    waiter->pending = false;
  }
  resume(true);
  return waiter;
}

void SlotPool::cancel(const std::shared_ptr<Waiter>& waiter) {
  Resume resume;
  {
    std::lock_guard lock(mu_);
    if (!waiter || !waiter->pending) return;
    waiter->pending = false;
    queue_.erase(std::find(queue_.begin(), queue_.end(), waiter));
    resume = std::move(waiter->resume);
  }
  resume(false);
}

void SlotPool::release() {
  Resume resume;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) {
      if (held_ > 0) --held_;
      return;
    }
    // The slot changes hands without ever being free.
    std::shared_ptr<Waiter> next = std::move(queue_.front());
    queue_.pop_front();
    ++granted_;
    next->pending = false;
    resume = std::move(next->resume);
  }
  resume(true);
}

uint64_t SlotPool::granted() const {
  std::lock_guard lock(mu_);
  return granted_;
}

int64_t SlotPool::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

int64_t SlotPool::waiting() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(queue_.size());
}

namespace {

// The trimmer's loop: ticks every `period` until `stop`.
void trimWhileIdle(const SlotPool& pool, std::chrono::milliseconds period, const std::function<void()>& trim,
                   std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any tick;
  std::unique_lock lock(mu);
  // Idle at the last tick, and the number of grants then; the grant
  // count at the last trim (none yet: a fresh service trims once too).
  bool wasIdle = false;
  uint64_t seen = 0;
  std::optional<uint64_t> trimmedAt;
  while (!tick.wait_for(lock, stop, period, [&stop] { return stop.stop_requested(); })) {
    const uint64_t granted = pool.granted();
    const bool idle = pool.held() == 0;
    if (idle && wasIdle && granted == seen && trimmedAt != granted) {
      trim();
      trimmedAt = granted;
    }
    wasIdle = idle;
    seen = granted;
  }
}

}  // namespace

IdleTrimmer::IdleTrimmer(const SlotPool& pool, std::chrono::milliseconds period, std::function<void()> trim)
    : thread_([&pool, period, trim = std::move(trim)](std::stop_token stop) {
        // An exception must not leave the thread, where it would end the
        // process; a trimmer that stops only leaves memory with the allocator.
        try {
          trimWhileIdle(pool, period, trim, stop);
        } catch (...) {
        }
      }) {}

namespace {

bool coinFlip() {
  thread_local std::minstd_rand bits{std::random_device{}()};
  return bits() & 1;
}

}  // namespace

Service::Service(Config c, Logger& l, std::unique_ptr<Engine> e, std::function<void()> shutdownHook)
    : cfg(std::move(c)), logger(l), ocr(std::move(e)), inflight(cfg.maxInflight),
      maxRequests(cfg.maxRequests), shutdownHook_(std::move(shutdownHook)) {}

Result<std::unique_ptr<Service>> newService(Config cfg, Logger& logger, std::function<void()> shutdownHook) {
  auto ocr = newEngine(cfg, logger);
  if (!ocr) return fail(ocr.error());
  return std::make_unique<Service>(std::move(cfg), logger, std::move(*ocr), std::move(shutdownHook));
}

asio::awaitable<bool> Service::acquire(RequestContext& ctx) {
  // An ended request may still win a free slot, as often as not.
  if (ctx.done()) co_return coinFlip() && inflight.tryTake();
  if (ctx.due()) co_return false;

  auto initiate = [this, &ctx](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    // The grant or the cancellation may come from any thread: the waiting
    // coroutine always resumes on its own executor.
    auto waiter = inflight.wait(
        [h = std::move(handler), work = asio::make_work_guard(ex)](bool ok) mutable {
          asio::post(work.get_executor(), [h = std::move(h), ok]() mutable { std::move(h)(ok); });
        });
    ctx.onDone([this, waiter] { inflight.cancel(waiter); });
    ctx.onDue([this, waiter] { inflight.cancel(waiter); });
  };
  bool ok = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      initiate, asio::use_awaitable);
  ctx.onDone({});
  ctx.onDue({});
  // A slot given back after the answer fell due but before the posted
  // cancel ran was granted all the same: it goes on to the next waiter.
  if (ok && ctx.due()) {
    inflight.release();
    co_return false;
  }
  co_return ok;
}

void Service::release() { inflight.release(); }

bool Service::countRequest() {
  if (maxRequests <= 0) return false;
  return reqCount.fetch_add(1) + 1 >= maxRequests;
}

void Service::startSelfStop() {
  if (shutdownHook_) startTask(shutdownHook_);
}

void startTask(std::function<void()> task) {
  try {
    std::thread(task).detach();
  } catch (const std::exception&) {
    task();
  }
}

}  // namespace glyphd
