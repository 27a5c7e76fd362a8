#pragma once
// AsyncMutex: a lock a coroutine may hold across co_await (a waiting coroutine suspends, it
// never blocks its thread). Used to admit the publishers of one stream one at a time.
#include "engine/util/event.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace engine {

namespace asio = boost::asio;

class AsyncMutex {
 public:
  explicit AsyncMutex(const asio::any_io_executor& ex) : slot_(ex, 1) {}

  // Holds the lock until the guard goes; an empty guard when the wait was cancelled.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      Release();
      m_ = std::exchange(o.m_, nullptr);
      return *this;
    }
    ~Guard() { Release(); }
    explicit operator bool() const { return m_ != nullptr; }

   private:
    void Release() {
      if (m_) m_->slot_.try_receive([](util::error_code) {});
      m_ = nullptr;
    }
    AsyncMutex* m_ = nullptr;
  };

  asio::awaitable<Guard> Lock() {
    auto [ec] = co_await slot_.async_send(util::error_code(), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Guard();
    co_return Guard(this);
  }

 private:
  asio::experimental::concurrent_channel<void(util::error_code)> slot_;
};

}  // namespace engine
