/*
 * Checks that a promise settles once, by a resolve, a reject or its deadline, and that later
 * attempts change nothing. Await gives the settling error, or an ok one after a resolve.
 */
#include "engine/util/promise.h"
#include "engine/util/task.h"

#include <gtest/gtest.h>

using namespace engine::util;
using namespace std::chrono_literals;

TEST(PromiseTest, ResolveRejectAndFirstWins) {
  RunSync([]() -> asio::awaitable<void> {
    Promise<std::string> ok("sub");
    ok.Resolve();
    ok.Reject(Error("late"));
    EXPECT_TRUE((co_await ok.Await()).ok());
    EXPECT_EQ(ok.Value(), "sub");

    Error closed("Stream Is Closed");
    Promise<int> bad(1);
    bad.Reject(closed);
    bad.Resolve();
    EXPECT_TRUE((co_await bad.Await()).Is(closed));
  }());
}

TEST(PromiseTest, DeadlineGivesDeadlineExceeded) {
  RunSync([]() -> asio::awaitable<void> {
    Promise<int> p(1, 30ms);
    auto t0 = Clock::now();
    auto err = co_await p.Await();
    EXPECT_TRUE(err.Is(ErrDeadlineExceeded));
    // The clock is read after the promise was made, so the measured wait can fall slightly short
    // of 30 ms.
    EXPECT_GE(Clock::now() - t0, 25ms);
    p.Resolve();  // too late: the deadline stays
    EXPECT_TRUE((co_await p.Await()).Is(ErrDeadlineExceeded));
  }());
}

TEST(PromiseTest, ResolvedFromAnotherThread) {
  Promise<int> p(7);
  // The thread captures a copy of the promise, yet resolving it wakes the wait on the original, so
  // copies share one state.
  std::thread t([p] {
    std::this_thread::sleep_for(10ms);
    p.Resolve();
  });
  auto err = RunSync(p.Await());
  t.join();
  EXPECT_TRUE(err.ok());
}
