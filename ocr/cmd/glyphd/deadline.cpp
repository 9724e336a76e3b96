#include "deadline.h"

namespace glyphd {

Deadline::Clock::time_point Deadline::after(std::chrono::nanoseconds limit) {
  if (limit.count() <= 0) return kNever;
  const Clock::time_point now = Clock::now();
  // A limit of centuries would run the clock past its end and wrap it into
  // the past, where it had passed at once: it is none.
  if (limit >= kNever - now) return kNever;
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

void Deadline::expiresAt(Clock::time_point when, std::move_only_function<void()> onExpiry) {
  expired_ = false;
  timer_.expires_at(when);  // cancels the wait of the earlier setting
  if (when == kNever) return;
  timer_.async_wait([this, when, act = std::move(onExpiry)](boost::system::error_code ec) mutable {
    // A wait that completed just before its setting was withdrawn finds the
    // timer set otherwise. (A new setting for the same instant may take its
    // place: that one would act now too.)
    if (ec || timer_.expiry() != when) return;
    expired_ = true;
    act();
  });
}

void Deadline::clear() { timer_.expires_at(kNever); }

}  // namespace glyphd
