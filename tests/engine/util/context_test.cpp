#include "engine/util/context.h"
#include "engine/util/event.h"
#include "engine/util/task.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>
#include <variant>
#include <vector>

using namespace engine::util;
using namespace std::chrono_literals;

TEST(ErrorTest, WrapKeepsIdentityAndText) {
  Error base("Stream Is Closed");
  Error wrapped = Error::Wrap(base, "subscribe live/test");
  EXPECT_EQ(wrapped.text(), "subscribe live/test: Stream Is Closed");
  EXPECT_TRUE(wrapped.Is(base));
  // The relation runs one way: a wrapper matches what it wraps, but the base does not match its
  // wrapper.
  EXPECT_FALSE(base.Is(wrapped));
  EXPECT_FALSE(wrapped.Is(Error("Stream Is Closed")));  // same text, other value
  EXPECT_TRUE(Error().ok());
  EXPECT_EQ(Error().text(), "");
}

TEST(ContextTest, CancelReachesWholeSubtreeWithCause) {
  auto root = Context::Background();
  auto a = root.Child();
  auto b = a.Child();
  auto sibling = root.Child();
  Error why("Publisher Lost");
  EXPECT_TRUE(a.Cancel(why));
  EXPECT_FALSE(a.Cancel(Error("later")));  // first cause wins
  EXPECT_TRUE(b.Done());
  EXPECT_TRUE(b.Cause().Is(why));
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());
  // A child of a cancelled node is born cancelled.
  auto late = a.Child();
  EXPECT_TRUE(late.Done());
  EXPECT_TRUE(late.Cause().Is(why));
}

TEST(ContextTest, PlainCancelHasCanceledCause) {
  auto c = Context::Background().Child();
  // Until something cancels the context, its cause is the empty error, which counts as ok.
  EXPECT_TRUE(c.Cause().ok());
  c.Cancel();
  EXPECT_TRUE(c.Cause().Is(ErrCanceled));
}

TEST(ContextTest, WaitEndsOnCancelFromAnotherThread) {
  Runtime rt(2);
  rt.Start();
  auto c = Context::Background().Child();
  std::atomic<bool> woke{false};
  TaskGroup g;
  // The lambda captures nothing and takes its state as parameters, because those are kept in the
  // coroutine frame. Captures would live in the temporary lambda, which is gone once this
  // statement ends.
  g.Spawn(rt.executor(), [](Context c, std::atomic<bool>& woke) -> asio::awaitable<void> {
    woke = co_await c.Wait();
  }(c, woke));
  std::thread t([&] {
    // The pause gives the coroutine time to be waiting already when the cancel arrives from this
    // thread.
    std::this_thread::sleep_for(20ms);
    c.Cancel();
  });
  t.join();
  EXPECT_TRUE(RunSync(g.Wait(5s)));
  EXPECT_TRUE(woke);
}

// A wait with a deadline whose event is set from another thread while the wait is still being
// set up: the wait ends set every time (and, under ThreadSanitizer, without a race on the
// waiting coroutine's cancellation slot).
TEST(EventTest, WaitForSetFromAnotherThreadRightAway) {
  // Two threads let the Set posted below run while the other thread is still entering the wait.
  Runtime rt(2);
  rt.Start();
  for (int i = 0; i < 2000; ++i) {
    auto ev = Event::Create();
    std::promise<bool> done;
    SpawnDetached(rt.executor(), [](std::shared_ptr<Event> ev, std::promise<bool>& done) -> asio::awaitable<void> {
      done.set_value(co_await ev->WaitFor(5s));
    }(ev, done));
    asio::post(rt.executor(), [ev] { ev->Set(); });
    // Blocks until the coroutine has reported, so the promise it refers to stays alive through the
    // wait.
    ASSERT_TRUE(done.get_future().get()) << i;
  }
}

// On a pool of several threads the timer and the Set may complete at the same moment on two
// threads: the wait that ends first must not cancel the other through memory the other is
// freeing (AddressSanitizer saw that under load).
TEST(EventTest, WaitForOnAPoolWhileTheTimerAndSetRace) {
  Runtime rt(4);
  rt.Start();
  static constexpr auto kWait = std::chrono::microseconds(300);
  static constexpr int kRounds = 3000, kPerRound = 4;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> done{0};
    std::promise<void> all;
    auto ev = Event::Create();
    for (int i = 0; i < kPerRound; ++i) {
      SpawnDetached(rt.executor(), [](std::shared_ptr<Event> e, std::atomic<int>& n, std::promise<void>& p) -> asio::awaitable<void> {
        co_await e->WaitFor(kWait);
        if (++n == kPerRound) p.set_value();
      }(ev, done, all));
    }
    // The Set lands around the waiters' deadline.
    std::this_thread::sleep_for(kWait - std::chrono::microseconds(60) + std::chrono::microseconds(round % 120));
    ev->Set();
    ASSERT_EQ(all.get_future().wait_for(5s), std::future_status::ready);
  }
  rt.Stop();
}

// A thread that sets the event may still hold on to the wait when the waiting side has already
// resumed, ended and destroyed its io_context (RunSync does exactly that): the wait's timer must
// not be destroyed by the setting thread then.
TEST(EventTest, WaitForOnAContextThatEndsWhileTheSetterStillRuns) {
  for (int i = 0; i < 3000; ++i) {
    auto ev = Event::Create();
    std::thread setter([ev, i] {
      std::this_thread::sleep_for(std::chrono::microseconds(i % 50));
      ev->Set();
    });
    EXPECT_TRUE(RunSync(ev->WaitFor(5s)));
    setter.join();
  }
}

// A wait with a deadline ends at once when the operation awaiting it is cancelled.
TEST(EventTest, WaitForEndsWhenItsAwaiterIsCancelled) {
  auto ev = Event::Create();
  auto began = Clock::now();
  auto r = RunSync([](std::shared_ptr<Event> ev) -> asio::awaitable<std::variant<bool, std::monostate>> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    co_return co_await (ev->WaitFor(10s) || t.async_wait(asio::use_awaitable));
  }(ev));
  EXPECT_EQ(r.index(), 1u);
  EXPECT_LT(Clock::now() - began, 5s);
}

TEST(ContextTest, WaitForTimesOutAndSleepEndsEarlyOnCancel) {
  RunSync([]() -> asio::awaitable<void> {
    auto c = Context::Background().Child();
    auto t0 = Clock::now();
    // WaitFor tells whether the context ended: false here means that the time ran out first.
    EXPECT_FALSE(co_await c.WaitFor(30ms));
    EXPECT_GE(Clock::now() - t0, 30ms);
    // Sleep answers the other way round: true means it slept the full time, false that a cancel
    // cut it short.
    EXPECT_TRUE(co_await c.Sleep(1ms));
    c.Cancel();
    EXPECT_FALSE(co_await c.Sleep(10s));  // returns at once
    EXPECT_TRUE(co_await c.WaitFor(10s));
  }());
}

TEST(ContextTest, WithTimeoutCancelsWithDeadlineExceeded) {
  RunSync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The timeout needs an executor to run its timer on. When it fires, the context is cancelled
    // with the deadline error as its cause.
    auto c = Context::Background().WithTimeout(ex, 20ms);
    EXPECT_TRUE(c.Deadline().has_value());
    EXPECT_TRUE(co_await c.WaitFor(5s));
    EXPECT_TRUE(c.Cause().Is(ErrDeadlineExceeded));
    // An early cancel wins over the deadline, and the io_context still finishes promptly.
    auto d = Context::Background().WithTimeout(ex, 1h);
    d.Cancel();
    EXPECT_TRUE(d.Cause().Is(ErrCanceled));
  }());
}

TEST(ContextTest, OnCancelRegistrationIsRemovedWhenDropped) {
  auto c = Context::Background().Child();
  int calls = 0;
  {
    // The registration lasts as long as the returned object, so this callback is gone at the
    // closing brace. A total of exactly 10 shows that just the later one ran.
    auto r = c.OnCancel([&] { ++calls; });
  }
  auto kept = c.OnCancel([&] { calls += 10; });
  c.Cancel();
  EXPECT_EQ(calls, 10);
}

// A group whose Wait gave up (a listener that stops waiting for slow connections after a while)
// goes away with a task still running; that task ends later without touching it (ASan).
TEST(TaskGroupTest, DestroyedAfterAWaitThatGaveUpWhileATaskStillRuns) {
  Runtime rt(2);
  rt.Start();
  auto release = Event::Create();
  std::promise<void> ended;
  {
    TaskGroup g;
    g.Spawn(rt.executor(), [](std::shared_ptr<Event> release, std::promise<void>& ended) -> asio::awaitable<void> {
      co_await release->Wait();
      ended.set_value();
    }(release, ended));
    EXPECT_FALSE(RunSync(g.Wait(10ms)));
    EXPECT_EQ(g.Running(), 1u);
  }
  release->Set();
  EXPECT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);
  rt.Stop();
}

TEST(TaskGroupTest, WaitsForAllAndSurvivesExceptions) {
  RunSync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TaskGroup g;
    int done = 0;
    for (int i = 0; i < 5; ++i) {
      g.Spawn(ex, [](int i, int& done) -> asio::awaitable<void> {
        // The tasks end after 0, 5, 10, 15 and 20 ms. The fourth throws after it has counted
        // itself, so done still reaches 5, and the exception must neither escape nor leave the
        // group waiting.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(i * 5));
        co_await t.async_wait(asio::use_awaitable);
        ++done;
        if (i == 3) throw std::runtime_error("boom");
      }(i, done));
    }
    // Nothing has been awaited since the spawns, so even the task with the 0 ms timer is still
    // counted.
    EXPECT_EQ(g.Running(), 5u);
    EXPECT_TRUE(co_await g.Wait(5s));
    EXPECT_EQ(done, 5);
    EXPECT_EQ(g.Running(), 0u);
  }());
}
