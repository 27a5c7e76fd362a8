#pragma once
// Test bodies written as coroutines: each runs on a fresh io_context under one deadline, and waits
// inside it poll a condition without blocking the loop.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

// ASSERT_* cannot end a coroutine: this one does.
// (The condition is evaluated into a local: g++ 12 mishandles co_await inside an if condition.)
#define CO_ASSERT(cond)                                 \
  do {                                                  \
    const bool co_assert_ok_ = static_cast<bool>(cond); \
    if (!co_assert_ok_) {                               \
      ADD_FAILURE() << "failed: " #cond;                \
      co_return;                                        \
    }                                                   \
  } while (0)

namespace testsupport::coro {

// Runs body on a fresh io_context (threads > 1: a pool) and fails the test when it has not ended
// within deadline.
void RunTest(std::function<boost::asio::awaitable<void>()> body,
             std::chrono::milliseconds deadline = std::chrono::seconds(20), int threads = 1);

// Polls cond (on the io_context, every 2 ms) until it holds; false after deadline.
boost::asio::awaitable<bool> WaitUntil(std::function<bool()> cond,
                                       std::chrono::milliseconds deadline = std::chrono::seconds(5));
boost::asio::awaitable<void> Sleep(std::chrono::milliseconds d);

}  // namespace testsupport::coro
