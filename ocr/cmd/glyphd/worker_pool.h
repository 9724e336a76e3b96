// Threads for CPU-heavy and blocking work, so that io threads only do I/O.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace glyphd {

namespace asio = boost::asio;

// A job that finds no idle thread gets a new one; idle threads stay for
// later jobs, so their number follows the peak concurrency (which the caller
// bounds). When the system refuses a new thread, the job waits for a busy
// one, or, while the pool has no thread at all, runs in the caller's thread.
class WorkerPool {
 public:
  static WorkerPool& shared();  // lives until the process ends
  // Runs `job` (which must not throw) on a worker thread. Never throws.
  void submit(std::move_only_function<void()> job);
  // Blocks until no job is queued or running.
  void waitIdle();

 private:
  WorkerPool() = default;
  struct Impl;
  Impl* impl_ = nullptr;
};

// Runs `fn()` on a worker thread and resumes the calling coroutine on its
// executor with the result (an exception is rethrown in the coroutine).
template <class F>
asio::awaitable<std::invoke_result_t<F&>> runOnWorker(F fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    // Named before the await: g++ 12 destroys a temporary that lives across
    // a co_await twice, which a job owning a string or a pointer would not
    // survive.
    auto job = [f = std::move(fn)]() mutable { f(); return true; };
    co_await runOnWorker(std::move(job));
  } else {
    auto initiate = [](auto handler, F f) {
      auto ex = asio::get_associated_executor(handler);
      WorkerPool::shared().submit(
          [h = std::move(handler), f = std::move(f), work = asio::make_work_guard(ex)]() mutable {
            std::exception_ptr err;
            std::optional<R> value;
            try {
              value.emplace(f());
            } catch (...) {
              err = std::current_exception();
            }
            auto ex = work.get_executor();
            asio::post(ex, [h = std::move(h), err, value = std::move(value)]() mutable {
              std::move(h)(err, std::move(value));
            });
          });
    };
    std::optional<R> result =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                      void(std::exception_ptr, std::optional<R>)>(
            initiate, asio::use_awaitable, std::move(fn));
    co_return std::move(*result);
  }
}

}  // namespace glyphd
