#include "deadline.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace glyphd {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A setting whose time has passed acts once, and expired() says so until
// the next setting; clearing does not take the answer back.
TEST(Deadline, ActsOnceWhenItsTimePasses) {
  asio::io_context ioc;
  Deadline deadline(ioc.get_executor());
  int acted = 0;
  deadline.expiresAt(Deadline::Clock::now() - 1ms, [&] { ++acted; });
  ioc.run();
  EXPECT_EQ(acted, 1);
  EXPECT_TRUE(deadline.expired());
  deadline.clear();
  EXPECT_TRUE(deadline.expired());
  deadline.expiresAfter(1h, [&] { ++acted; });
  EXPECT_FALSE(deadline.expired());
}

// A setting that is withdrawn never acts, even when its time has already
// passed and its timer has run out before the withdrawal: the case the
// connection meets when a read completes just as its limit passes.
TEST(Deadline, WithdrawnSettingsNeverAct) {
  struct Case {
    const char* name;
    void (*withdraw)(Deadline&, int&);
  } cases[] = {
      {"cleared", [](Deadline& d, int&) { d.clear(); }},
      {"set again", [](Deadline& d, int& acted) { d.expiresAfter(1h, [&acted] { acted += 100; }); }},
      {"set to no limit", [](Deadline& d, int& acted) { d.expiresAfter(0s, [&acted] { acted += 100; }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    Deadline deadline(ioc.get_executor());
    int acted = 0;
    deadline.expiresAt(Deadline::Clock::now() - 1ms, [&] { ++acted; });
    // Runs once the timer is due: whether its completion is already queued
    // or not, the withdrawal must hold.
    asio::post(ioc, [&] { c.withdraw(deadline, acted); });
    ioc.poll();
    ioc.poll();
    EXPECT_EQ(acted, 0);
    EXPECT_FALSE(deadline.expired());
    deadline.clear();
  }
}

// The longest limits a setting can hold (292 years) reach past the clock's
// range: they are no limit, not a time that has passed. Shorter ones are
// counted from now.
TEST(Deadline, LimitsBeyondTheClockAreNone) {
  using std::chrono::nanoseconds;
  const nanoseconds kLongest = nanoseconds::max();
  const auto sinceStart = Deadline::Clock::now().time_since_epoch();
  struct Case {
    nanoseconds limit;
    bool none;
  } cases[] = {
      {kLongest, true},
      {kLongest - sinceStart, true},  // the clock's last instant, give or take the time gone
      {kLongest / 2, false},
      {1h, false},
      {0s, true},
      {-1ns, true},
      {nanoseconds::min(), true},
  };
  for (const auto& c : cases) {
    const auto before = Deadline::Clock::now();
    const auto when = Deadline::after(c.limit);
    if (c.none) {
      EXPECT_EQ(when, Deadline::kNever) << c.limit.count();
    } else {
      EXPECT_GE(when, before + c.limit) << c.limit.count();
      EXPECT_LT(when, Deadline::kNever) << c.limit.count();
    }
  }
  // Nor does such a limit act.
  asio::io_context ioc;
  Deadline deadline(ioc.get_executor());
  bool acted = false;
  deadline.expiresAfter(kLongest, [&] { acted = true; });
  ioc.run_for(20ms);
  EXPECT_FALSE(acted);
  EXPECT_FALSE(deadline.expired());
}

}  // namespace
}  // namespace glyphd
