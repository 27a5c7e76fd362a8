#pragma once
// SafeChan: a bounded request channel that may be closed while senders are active. A sender
// that entered before the close mark completes its send; one that arrives after sends nothing.
// Close succeeds only when no sender is active, so the receiver keeps draining until it does.
#include "engine/util/context.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <optional>

namespace engine::util {

template <class T>
class SafeChan {
 public:
  SafeChan(const asio::any_io_executor& ex, std::size_t capacity) : ch_(ex, capacity) {}

  // Waits while the channel is full. False when the channel is closed.
  asio::awaitable<bool> Send(T v) {
    if (counter_.fetch_add(1) < 0) {
      counter_.fetch_sub(1);
      co_return false;
    }
    auto [ec] = co_await ch_.async_send(error_code(), std::move(v), asio::as_tuple(asio::use_awaitable));
    counter_.fetch_sub(1);
    co_return !ec;
  }

  // Sends without waiting; false when closed or full.
  bool TrySend(T v) {
    if (counter_.fetch_add(1) < 0) {
      counter_.fetch_sub(1);
      return false;
    }
    bool ok = ch_.try_send(error_code(), std::move(v));
    counter_.fetch_sub(1);
    return ok;
  }

  // Closes only when no sender is active; true when it did.
  bool Close() {
    int64_t expected = 0;
    if (!counter_.compare_exchange_strong(expected, kClosed)) return false;
    ch_.close();
    return true;
  }
  bool IsClosed() const { return counter_.load() < 0; }

  // The receiver's way to close: keeps handing buffered values to fn until no sender is active,
  // then closes. A sender may have delivered its value but not yet left, so this yields and
  // retries instead of awaiting a value that may never come.
  template <class Fn>
  asio::awaitable<void> CloseDrain(Fn fn) {
    for (;;) {
      while (auto v = TryRecv()) fn(std::move(*v));
      if (Close()) co_return;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }

  // The next value; none once the channel is closed and drained (or the wait was cancelled).
  asio::awaitable<std::optional<T>> Recv() {
    auto [ec, v] = co_await ch_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(v));
  }
  // A value if one is ready now.
  std::optional<T> TryRecv() {
    std::optional<T> out;
    ch_.try_receive([&](error_code ec, T v) {
      if (!ec) out = std::move(v);
    });
    return out;
  }

 private:
  static constexpr int64_t kClosed = INT64_MIN / 2;
  std::atomic<int64_t> counter_{0};
  asio::experimental::concurrent_channel<void(error_code, T)> ch_;
};

}  // namespace engine::util
