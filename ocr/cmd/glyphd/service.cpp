#include "service.h"

#include <algorithm>
#include <utility>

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
    next->pending = false;
    resume = std::move(next->resume);
  }
  resume(true);
}

int64_t SlotPool::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

int64_t SlotPool::waiting() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(queue_.size());
}

}  // namespace glyphd
