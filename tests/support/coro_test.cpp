/*
 * Drives a coroutine test body on its own event loop, which stops when the body ends or the
 * deadline timer fires, whichever is first. The helpers suspend on timers, so other work on the
 * loop goes on while a body waits.
 */
#include "support/coro_test.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <thread>
#include <vector>

namespace testsupport::coro {

namespace asio = boost::asio;
using namespace std::chrono_literals;

void RunTest(std::function<asio::awaitable<void>()> body, std::chrono::milliseconds deadline, int threads) {
  asio::io_context io;
  std::atomic<bool> done{false};
  std::exception_ptr err;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    err = e;
    done = true;
    io.stop();
  });
  asio::steady_timer timer(io, deadline);
  timer.async_wait([&](boost::system::error_code ec) {
    if (!ec) io.stop();
  });
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread runs the loop too: threads = 4 adds three.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  // Read after the joins, when no other thread can still write err.
  if (err) std::rethrow_exception(err);
  if (!done) ADD_FAILURE() << "test body did not end within " << deadline.count() << " ms";
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> WaitUntil(std::function<bool()> cond, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!cond()) {
    // Checked after cond, so a condition that already holds succeeds even with a zero deadline.
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await Sleep(2ms);
  }
  co_return true;
}

}  // namespace testsupport::coro
