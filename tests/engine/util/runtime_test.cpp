#include "engine/util/task.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <sched.h>

#include <future>
#include <set>
#include <thread>

using namespace engine::util;
using namespace std::chrono_literals;

namespace {
std::thread::id ThreadOf(const asio::any_io_executor& ex) {
  std::promise<std::thread::id> p;
  asio::post(ex, [&] { p.set_value(std::this_thread::get_id()); });
  return p.get_future().get();
}
}  // namespace

TEST(RuntimeTest, ConnectionLoopsRunTheirWorkOnAThreadOutsideThePool) {
  Runtime rt(2);
  rt.Start();
  EXPECT_EQ(Runtime::Of(rt.io()), &rt);
  asio::io_context bare;
  EXPECT_EQ(Runtime::Of(bare), nullptr);

  // Work posted to a loop from several threads at once runs on that loop's one thread.
  auto loop = rt.ConnLoop();
  std::mutex mu;
  std::set<std::thread::id> ran;
  std::atomic<int> left{400};
  std::promise<void> done;
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        asio::post(loop, [&] {
          {
            std::lock_guard lk(mu);
            ran.insert(std::this_thread::get_id());
          }
          if (--left == 0) done.set_value();
        });
      }
    });
  }
  for (auto& t : posters) t.join();
  done.get_future().get();
  ASSERT_EQ(ran.size(), 1u);
  const auto loopThread = *ran.begin();
  for (int i = 0; i < 20; ++i) EXPECT_NE(ThreadOf(rt.executor()), loopThread);

  // Stopped and started again, the loops run again.
  rt.Stop();
  rt.Start();
  EXPECT_NE(ThreadOf(rt.ConnLoop()), std::thread::id());
}

// Per-frame and per-packet connections go to a loop, and only a loop's own executor counts as
// single-threaded: a strand's work moves between the pool's threads.
TEST(RuntimeTest, ConnectionsOfARuntimeGoToItsLoops) {
  Runtime rt(4);
  rt.Start();
  asio::io_context bare;
  const auto loop = rt.ConnLoop();
  const auto pool = rt.executor();
  const asio::any_io_executor poolStrand = asio::make_strand(pool);
  const asio::any_io_executor nested = asio::make_strand(poolStrand);
  EXPECT_TRUE(SingleThreaded(loop));
  for (const auto& ex : {pool, poolStrand, nested, asio::any_io_executor(bare.get_executor())}) {
    EXPECT_FALSE(SingleThreaded(ex));
  }
  // From the pool, a strand on it or a strand nested in one: a loop, which runs off the pool.
  for (const auto& ex : {pool, poolStrand, nested}) {
    const auto conn = ConnExecutor(ex);
    EXPECT_TRUE(SingleThreaded(conn));
    EXPECT_NE(ThreadOf(conn), ThreadOf(pool));
  }
  EXPECT_EQ(ConnExecutor(loop), loop);
  // An io_context of no runtime: a strand on it, so that its connections still run serialised.
  const auto conn = ConnExecutor(bare.get_executor());
  EXPECT_FALSE(SingleThreaded(conn));
  EXPECT_NE(conn, asio::any_io_executor(bare.get_executor()));
}

// Serially moves a task of the pool to a strand of it, and leaves a task where it already runs
// one completion at a time (a loop, a strand) where it is.
TEST(RuntimeTest, SeriallyRunsATaskOfThePoolOnAStrand) {
  Runtime rt(4);
  rt.Start();
  const asio::any_io_executor pool = rt.executor();
  const asio::any_io_executor strand = asio::make_strand(pool);
  const asio::any_io_executor loop = rt.ConnLoop();
  for (const auto& from : {pool, strand, loop}) {
    std::promise<asio::any_io_executor> inside;
    SpawnDetached(from, [](std::promise<asio::any_io_executor>& out) -> asio::awaitable<void> {
      auto task = Serially([](std::promise<asio::any_io_executor>& out) -> asio::awaitable<void> {
        out.set_value(co_await asio::this_coro::executor);
      }(out));
      co_await std::move(task);
    }(inside));
    auto got = inside.get_future();
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    const auto ex = got.get();
    if (from == pool) {
      EXPECT_NE(ex, pool);
      EXPECT_TRUE(ex.target<asio::strand<asio::any_io_executor>>() != nullptr);
    } else {
      EXPECT_EQ(ex, from);
    }
  }
}

// Work left pending at the end may own objects of the other side: a socket of a loop held by
// the pool's work, a timer of the pool held by a loop's work. Destroying the runtime destroys
// both without touching a context already gone (ASan).
TEST(RuntimeTest, DestroyedWithPendingWorkThatOwnsObjectsOfTheOtherSide) {
  auto rt = std::make_unique<Runtime>(2);
  rt->Start();
  auto sock = std::make_shared<asio::ip::tcp::socket>(rt->ConnLoop());
  sock->open(asio::ip::tcp::v4());
  auto timer = std::make_shared<asio::steady_timer>(rt->executor(), 1h);
  rt->Stop();
  asio::post(rt->executor(), [sock] { FAIL() << "runs after the stop"; });
  asio::post(rt->ConnLoop(), [timer] { FAIL() << "runs after the stop"; });
  sock.reset();
  timer.reset();
  rt.reset();
}

// A process pinned to some cores of a larger host sizes its pool by those cores, not by the host.
TEST(RuntimeTest, DefaultPoolFollowsTheCoresTheProcessMayUse) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  // Runs on a thread of its own: the affinity set here is that thread's, inherited by nothing else.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(engine::util::UsableCores(), 1u);
    engine::util::Runtime rt;
    EXPECT_EQ(rt.Threads(), 1u);
    rt.Start();
    std::promise<void> ran;
    boost::asio::post(rt.executor(), [&] { ran.set_value(); });
    ran.get_future().wait();
    rt.Stop();
  }).join();
  EXPECT_EQ(engine::util::UsableCores(), unsigned(CPU_COUNT(&all)));
}
