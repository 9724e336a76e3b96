// A time limit on a connection's waits, set right before the wait it bounds
// the way a Beast stream's expires_after is:
//
//   readLimit_.expiresAt(readEnd_, cancelReads());
//   auto [ec, n] = co_await http::async_read_header(socket_, buffer_, parser, ...);
//   readLimit_.clear();
//
// When the time passes while the setting is in force, the deadline runs the
// setting's action (cancel the socket's reads, close the connection) on its
// timer's executor; the wait then fails, and expired() tells a time-out
// from other failures. Setting it again or clearing it withdraws the
// earlier action, even one whose timer has already run out.
//
// Not thread-safe: use it on one strand. The action must keep the deadline
// alive (own what the deadline belongs to) until it has run or been
// withdrawn; it is released then.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>

namespace glyphd {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point kNever = Clock::time_point::max();

  // `limit` from now; kNever for a limit of zero or less, which is none,
  // and for one that reaches past the clock's range.
  static Clock::time_point after(std::chrono::nanoseconds limit);

  explicit Deadline(const boost::asio::any_io_executor& ex) : timer_(ex) {}

  // Runs `onExpiry` at `when` (never for kNever) unless withdrawn first.
  void expiresAt(Clock::time_point when, std::move_only_function<void()> onExpiry);
  void expiresAfter(std::chrono::nanoseconds limit, std::move_only_function<void()> onExpiry) {
    expiresAt(after(limit), std::move(onExpiry));
  }
  // No limit until the next setting; expired() keeps its answer.
  void clear();
  // Whether the last setting's time passed and its action ran.
  bool expired() const { return expired_; }

 private:
  boost::asio::steady_timer timer_;
  bool expired_ = false;
};

}  // namespace glyphd
