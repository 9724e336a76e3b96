/*
 * Tests the admission pieces of the service. `SlotPool` is a fixed number of slots with a
 * first-come queue of waiters, each waiter ending through one callback with true (granted) or
 * false (cancelled). `release` hands a freed slot straight to the next live waiter. `IdleTrimmer`
 * watches a pool and runs its trim callback once per pause in which no slot is held. `Service`
 * holds such a pool as `inflight`: `acquire` awaits a slot for a request and `release` gives it
 * back, and a request limit counts requests and starts a self-stop hook. The last test drives
 * `acquire` on a hand-run `io_context` to fix the order of release and cancel.
 */
#include "service.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/request_context_driver.h"

namespace glyphd {
namespace {

// A requested capacity of zero or less still gives one slot.
TEST(SlotPool, CapacityIsAtLeastOne) {
  struct Case {
    int64_t asked, slots;
  } cases[] = {{-5, 1}, {0, 1}, {1, 1}, {3, 3}};
  for (const auto& c : cases) {
    SlotPool pool(c.asked);
    EXPECT_EQ(pool.capacity(), c.slots) << c.asked;
    // Taking every slot by hand leaves the pool full, so the next take fails.
    for (int64_t i = 0; i < c.slots; ++i) EXPECT_TRUE(pool.tryTake()) << c.asked;
    EXPECT_FALSE(pool.tryTake()) << c.asked;  // the next one would wait
    bool granted = false;
    // The pool is full, so the callback is not run yet and the request joins the queue.
    pool.wait([&](bool ok) { granted = ok; });
    EXPECT_FALSE(granted);
    EXPECT_EQ(pool.waiting(), 1);
    // The freed slot passes straight to the waiter, so `held` stays at capacity instead of
    // dropping by one.
    pool.release();
    EXPECT_TRUE(granted) << "a slot given back goes to the waiter";
    EXPECT_EQ(pool.held(), c.slots);
  }
}

// The first wait finds a free slot and calls back at once, inside `wait`, which is why `order` is
// "0" before any release.
TEST(SlotPool, WaitersAreServedInArrivalOrderAndNewcomersQueue) {
  SlotPool pool(1);
  std::string order;
  pool.wait([&](bool ok) { order += ok ? "0" : "x"; });
  pool.wait([&](bool ok) { order += ok ? "A" : "a"; });
  pool.wait([&](bool ok) { order += ok ? "B" : "b"; });
  pool.wait([&](bool ok) { order += ok ? "C" : "c"; });
  EXPECT_EQ(order, "0");
  EXPECT_FALSE(pool.tryTake());

  pool.release();
  EXPECT_EQ(order, "0A");
  // Because the release hands the slot directly to A, a `tryTake` made right after it can never
  // jump the queue.
  EXPECT_FALSE(pool.tryTake()) << "the slot went to A, never free in between";
  pool.release();
  // Each release grants the next waiter in turn, B then C. Only the final release leaves the pool
  // empty.
  pool.release();
  EXPECT_EQ(order, "0ABC");
  EXPECT_EQ(pool.held(), 1);
  pool.release();
  EXPECT_EQ(pool.held(), 0);
}

TEST(SlotPool, CancelledWaitEndsOnceWithFalseAndHoldsNothing) {
  SlotPool pool(1);
  ASSERT_TRUE(pool.tryTake());
  std::vector<std::string> calls;
  // `wait` returns a handle that `cancel` uses later to end this particular request.
  auto a = pool.wait([&](bool ok) { calls.push_back(ok ? "a+" : "a-"); });
  auto b = pool.wait([&](bool ok) { calls.push_back(ok ? "b+" : "b-"); });

  // Cancelling a queued waiter calls its callback with false at once and takes it off the queue. A
  // second cancel finds nothing to end.
  pool.cancel(a);
  pool.cancel(a);  // a second end of the same request changes nothing
  EXPECT_EQ(calls, (std::vector<std::string>{"a-"}));
  EXPECT_EQ(pool.waiting(), 1);

  pool.release();  // skips the cancelled waiter
  EXPECT_EQ(calls, (std::vector<std::string>{"a-", "b+"}));
  // A waiter that was already granted keeps its slot; the cancel neither calls back nor releases.
  pool.cancel(b);  // already granted: keeps its slot
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(pool.held(), 1);

  pool.release();
  // A release with nothing held leaves the count at zero rather than going below it.
  pool.release();  // nothing held: nothing happens
  EXPECT_EQ(pool.held(), 0);
  EXPECT_TRUE(pool.tryTake());
}

// Eight threads each run 2000 waits on three slots and cancel about one wait in seven. A cancel
// can lose the race to a grant, so the callback's answer decides how the round counts. Grants plus
// cancels must therefore cover all 16000 waits, and the peak number of holders must never exceed
// the slot count.
TEST(SlotPool, NeverMoreHoldersThanSlotsUnderContention) {
  constexpr int kSlots = 3, kThreads = 8, kRounds = 2000;
  SlotPool pool(kSlots);
  std::atomic<int> inside{0}, most{0}, granted{0}, cancelled{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // The callback may run on another thread, inside that thread's `release`, so the answer is
        // kept in an atomic that this thread spins on.
        std::atomic<int> state{0};  // 1 granted, 2 cancelled
        auto w = pool.wait([&](bool ok) { state = ok ? 1 : 2; });
        // Adding `t` spreads the cancelled rounds differently across the threads.
        if ((i + t) % 7 == 0) pool.cancel(w);
        while (state == 0) std::this_thread::yield();
        if (state == 2) {
          ++cancelled;
          continue;
        }
        ++granted;
        int now = ++inside;
        // Raises `most` to `now` unless another thread already stored a higher peak. A failed
        // exchange reloads `m`, so the loop ends once `most` is at least `now`.
        for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
        }
        // Leaving before releasing matters: otherwise the next holder could count this one too and
        // report a peak above the slot count.
        --inside;
        pool.release();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_LE(most.load(), kSlots);
  EXPECT_EQ(granted + cancelled, kThreads * kRounds);
  EXPECT_EQ(pool.granted(), static_cast<uint64_t>(granted.load()));
  EXPECT_EQ(pool.held(), 0);
  EXPECT_EQ(pool.waiting(), 0);
}

// Waits up to 10 s (sanitizer builds on loaded machines) for `trims` to reach `n`.
bool reaches(const std::atomic<int>& trims, int n) {
  // Polls every 5 ms until the count reaches `n` or the deadline passes, then reports which came
  // first.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       trims < n && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return trims >= n;
}

// With a 20 ms period, one trim follows start-up and no second trim comes while nothing ran. None
// comes while a slot is held, and exactly one follows the release.
TEST(IdleTrimmer, TrimsOncePerIdlePauseAndNeverWhileASlotIsHeld) {
  constexpr auto kPeriod = std::chrono::milliseconds(20);
  SlotPool pool(2);
  std::atomic<int> trims{0};
  IdleTrimmer trimmer(pool, kPeriod, [&trims] { ++trims; });

  ASSERT_TRUE(reaches(trims, 1)) << "a fresh, idle service trims once";
  // Ten periods, 200 ms, leaves room for any further trims to show up.
  std::this_thread::sleep_for(10 * kPeriod);
  EXPECT_EQ(trims, 1) << "and not again while nothing ran";

  ASSERT_TRUE(pool.tryTake());
  std::this_thread::sleep_for(10 * kPeriod);
  EXPECT_EQ(trims, 1) << "a held slot is work under way";

  pool.release();
  ASSERT_TRUE(reaches(trims, 2)) << "the pause after the work trims again";
  std::this_thread::sleep_for(10 * kPeriod);
  EXPECT_EQ(trims, 2);
}

// With an hour's period the destructor must return well within 10 s and run no trim, or the
// callback fails the test.
TEST(IdleTrimmer, StopsAtOnceWhenDestroyed) {
  SlotPool pool(1);
  const auto start = std::chrono::steady_clock::now();
  { IdleTrimmer trimmer(pool, std::chrono::hours(1), [] { FAIL() << "no trim within the hour"; }); }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// The limit applies only when it is above zero. Each request counted at or past the limit makes
// `countRequest` true and starts one self-stop. With limit 3 and 5 requests, requests 3, 4 and 5
// reach it and three stops run. With limit 0 or -1 nothing is counted, and without a hook no stop
// is seen.
TEST(Service, RequestLimitCountsAndStartsTheSelfStop) {
  struct Case {
    int64_t limit, requests, counted, reached, stops;  // reached: counts at or past the limit
    bool hook = true;  // false: a service built without a self-stop
  } cases[] = {{3, 2, 2, 0, 0}, {3, 3, 3, 1, 1},  {3, 5, 5, 3, 3}, {1, 1, 1, 1, 1},
               {0, 5, 0, 0, 0}, {-1, 5, 0, 0, 0}, {2, 3, 3, 2, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.limit << (c.hook ? "" : " without a hook"));
    std::atomic<int> stops{0};
    std::function<void()> hook;
    if (c.hook) hook = [&stops] { ++stops; };
    Logger logger;
    Config cfg;
    cfg.maxRequests = c.limit;
    // Zero slots asked still gives the pool capacity 1, as SlotPool.CapacityIsAtLeastOne shows.
    cfg.maxInflight = 0;
    Service s(cfg, logger, std::make_unique<Engine>(logger), hook);
    EXPECT_EQ(s.inflight.capacity(), 1);
    int64_t reached = 0;
    for (int64_t i = 0; i < c.requests; ++i)
      if (s.countRequest()) {
        ++reached;
        s.startSelfStop();
      }
    EXPECT_EQ(s.reqCount.load(), c.counted);
    EXPECT_EQ(reached, c.reached);
    // Each stop runs in a thread of its own.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         stops < c.stops && std::chrono::steady_clock::now() < end;)
      std::this_thread::yield();
    // The extra 20 ms gives surplus stops a chance to appear before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(stops.load(), c.stops);
  }
}

// Keeps `acquire`'s answer where the test can see both whether it finished and what it answered.
asio::awaitable<void> acquireInto(Service& s, RequestContext& ctx, std::optional<bool>& got) {
  got = co_await s.acquire(ctx);
}

// The answer of a waiting request falls due: it answers busy and never holds
// the slot, also when the slot comes free in the moment between falling due
// and the cancel of its wait, which is posted to the connection's strand.
// The slot then goes on to the next waiter, or stays free.
TEST(Service, ARequestThatFellDueNeverTakesASlot) {
  struct Case {
    bool releasedBeforeTheCancelRuns, nextWaiter;
  } cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.releasedBeforeTheCancelRuns ? "released first" : "cancelled first")
                                    << (c.nextWaiter ? ", a waiter behind" : ", nobody behind"));
    Logger logger;
    Config cfg;
    cfg.maxInflight = 1;
    Service s(cfg, logger, std::make_unique<Engine>(logger), {});
    // Polling by hand on one thread fixes the order in which the posted cancel and the release
    // run.
    asio::io_context strand;  // the connections' strand, run by hand
    testing::RequestContextDriver due(strand.get_executor()), next(strand.get_executor());
    std::optional<bool> dueGot, nextGot;

    // The slot is taken outside the service, so every `acquire` below has to wait.
    ASSERT_TRUE(s.inflight.tryTake());  // the holder
    asio::co_spawn(strand, acquireInto(s, due.context(), dueGot), asio::detached);
    if (c.nextWaiter) asio::co_spawn(strand, acquireInto(s, next.context(), nextGot), asio::detached);
    // Runs both coroutines until each has suspended in the pool's queue.
    strand.poll();
    ASSERT_EQ(s.inflight.waiting(), c.nextWaiter ? 2 : 1);

    due.makeDue();  // posts the cancel
    // When the release comes first, the due request is still first in the pool's queue as the slot
    // comes free. The checks below require that it still answers busy and that the slot moves on
    // to the next waiter or stays free.
    if (!c.releasedBeforeTheCancelRuns) strand.poll();
    s.release();
    strand.poll();
    EXPECT_EQ(dueGot, false) << "answered busy";
    if (c.nextWaiter) {
      EXPECT_EQ(nextGot, true) << "the slot went on to the next waiter";
      EXPECT_EQ(s.inflight.held(), 1);
      // Gives back the next waiter's slot, so the checks below find the pool empty.
      s.release();
    }
    EXPECT_EQ(s.inflight.held(), 0) << "the slot is free";
    EXPECT_EQ(s.inflight.waiting(), 0);
    EXPECT_TRUE(s.inflight.tryTake()) << "and can be taken";
  }
}

}  // namespace
}  // namespace glyphd
