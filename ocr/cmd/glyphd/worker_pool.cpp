#include "worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace glyphd {

struct WorkerPool::Impl {
  std::mutex mu;
  std::condition_variable work, idle;
  std::deque<std::move_only_function<void()>> jobs;
  size_t threads = 0;   // threads started
  size_t waiting = 0;   // threads waiting for a job
  size_t inFlight = 0;  // jobs queued or running

  void loop() {
    std::unique_lock lock(mu);
    for (;;) {
      ++waiting;
      work.wait(lock, [&] { return !jobs.empty(); });
      --waiting;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      if (--inFlight == 0) idle.notify_all();
    }
  }
};

WorkerPool& WorkerPool::shared() {
  // Never destroyed: its threads may outlive static destruction.
  static WorkerPool* pool = [] {
    auto* p = new WorkerPool();
    p->impl_ = new Impl();
    return p;
  }();
  return *pool;
}

void WorkerPool::submit(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->jobs.push_back(std::move(job));
    ++impl_->inFlight;
    if (impl_->jobs.size() <= impl_->waiting) {
      impl_->work.notify_one();
      return;
    }
    try {
      std::thread([impl = impl_] { impl->loop(); }).detach();
      ++impl_->threads;
      return;
    } catch (const std::exception&) {
      // Out of threads: a busy thread takes the job once it is free.
      if (impl_->threads > 0) return;
      job = std::move(impl_->jobs.back());
      impl_->jobs.pop_back();
    }
  }
  job();  // no thread at all, and none to be had: here, rather than never
  job = nullptr;
  std::lock_guard lock(impl_->mu);
  if (--impl_->inFlight == 0) impl_->idle.notify_all();
}

void WorkerPool::waitIdle() {
  std::unique_lock lock(impl_->mu);
  impl_->idle.wait(lock, [&] { return impl_->inFlight == 0; });
}

}  // namespace glyphd
