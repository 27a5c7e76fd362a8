/*
 * Sends integers through a bounded channel and checks what each way of closing does to values
 * still buffered and to senders still waiting. Most tests run in one coroutine under RunSync();
 * the last has eight senders on a pool while the test thread receives, drains and compares the
 * totals.
 */
#include "engine/util/safe_chan.h"
#include "engine/util/task.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace engine::util;
using namespace std::chrono_literals;

// A plain Close drops what is still buffered (the underlying channel discards it): a receiver
// that must not lose requests closes with CloseDrain instead.
TEST(SafeChanTest, CloseRefusesLaterSendsAndDropsBufferedValues) {
  RunSync([]() -> asio::awaitable<void> {
    SafeChan<int> ch(co_await asio::this_coro::executor, 10);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(co_await ch.Send(i));
    EXPECT_TRUE(ch.Close());
    EXPECT_TRUE(ch.IsClosed());
    EXPECT_FALSE(co_await ch.Send(99));
    EXPECT_FALSE(ch.TrySend(99));
    auto v = co_await ch.Recv();
    EXPECT_FALSE(v.has_value());
  }());
}

namespace safe_chan_test {
// Named, not a lambda: a lambda type in a coroutine frame has no linkage and g++ warns.
struct CollectInts {
  // Borrowed: the vector must outlive the drain that calls this object.
  std::vector<int>* out;
  void operator()(int v) const { out->push_back(v); }
};
}  // namespace safe_chan_test

TEST(SafeChanTest, RecvInOrderAndCloseDrainHandsOverTheRestBeforeClosing) {
  RunSync([]() -> asio::awaitable<void> {
    SafeChan<int> ch(co_await asio::this_coro::executor, 10);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(co_await ch.Send(i));
    EXPECT_TRUE(ch.TrySend(3));
    EXPECT_EQ(co_await ch.Recv(), std::optional<int>(0));
    std::vector<int> got;
    co_await ch.CloseDrain(safe_chan_test::CollectInts{&got});
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(ch.IsClosed());
    EXPECT_FALSE(co_await ch.Send(99));
    EXPECT_FALSE(co_await ch.Recv());
  }());
}

TEST(SafeChanTest, CloseRefusedWhileASenderIsBlocked) {
  RunSync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    SafeChan<int> ch(ex, 1);
    EXPECT_TRUE(ch.TrySend(1));  // full now
    TaskGroup g;
    bool sent = false;
    g.Spawn(ex, [](SafeChan<int>& ch, bool& sent) -> asio::awaitable<void> {
      sent = co_await ch.Send(2);  // waits: channel full
    }(ch, sent));
    // Gives the spawned sender time to enter Send() and block on the full channel; only then has
    // Close() an active sender to refuse for.
    co_await Context::Background().Sleep(10ms);
    EXPECT_FALSE(ch.Close());  // one sender active
    EXPECT_FALSE(ch.IsClosed());
    EXPECT_EQ(*co_await ch.Recv(), 1);
    EXPECT_EQ(*co_await ch.Recv(), 2);
    // The sender holds references to ch and sent, so it must finish before they leave scope.
    co_await g.Wait(5s);
    EXPECT_TRUE(sent);
    EXPECT_TRUE(ch.Close());
  }());
}

TEST(SafeChanTest, ConcurrentSendersAndCloseNeverLoseAnEnteredSend) {
  Runtime rt(2);
  rt.Start();
  auto ex = rt.executor();
  SafeChan<int> ch(ex, 4);
  std::atomic<int> accepted{0};
  TaskGroup senders;
  for (int s = 0; s < 8; ++s) {
    senders.Spawn(ex, [](SafeChan<int>& ch, std::atomic<int>& acc) -> asio::awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        bool sent = co_await ch.Send(i);
        if (sent) acc.fetch_add(1);
      }
    }(ch, accepted));
  }
  int received = RunSync([](SafeChan<int>& ch) -> asio::awaitable<int> {
    int n = 0;
    // The senders offer 8 * 200 = 1600 values, so 500 can be received while others are still
    // sending.
    while (n < 500) {
      auto got = co_await ch.Recv();
      if (got) ++n;
    }
    // Values still in the channel or held by blocked senders are counted here too; a send that
    // reports success must show up in n.
    co_await ch.CloseDrain([&](int) { ++n; });
    co_return n;
  }(ch));
  // The senders must be done before the comparison, since accepted is raised only after Send()
  // returns.
  EXPECT_TRUE(RunSync(senders.Wait(10s)));
  EXPECT_EQ(received, accepted.load());
}
