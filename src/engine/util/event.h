#pragma once
// Event: a one-shot, thread-safe signal that coroutines can await. Set() may be called from any
// thread; each waiter is resumed on its own executor. It is the base of Context and Promise.
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace engine::util {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

class Event : public std::enable_shared_from_this<Event> {
 public:
  // A suspended wait, type-erased; Complete posts it to its own executor.
  struct Handler {
    virtual ~Handler() = default;
    virtual void Complete(error_code ec) = 0;
  };

  static std::shared_ptr<Event> Create() { return std::make_shared<Event>(); }

  // Sets the event once; later calls do nothing. Returns true for the call that set it.
  bool Set();
  bool IsSet() const;

  // Registers a plain callback run (on the setting thread, outside the lock) when the event
  // is set. Runs it at once when already set. Returns an id for Remove (0 when it ran at once).
  uint64_t OnSet(std::function<void()> fn);
  void Remove(uint64_t id);

  // Completes with no error once set, or with operation_aborted when the awaiting operation
  // is cancelled (so it composes with awaitable operators and cancellation slots).
  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [self = shared_from_this()](auto handler) mutable {
          using H = std::decay_t<decltype(handler)>;
          struct Impl : Handler {
            explicit Impl(H h) : h(std::move(h)) {}
            void Complete(error_code ec) override {
              auto ex = asio::get_associated_executor(h);
              asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
            }
            H h;
          };
          auto slot = asio::get_associated_cancellation_slot(handler);
          // The slot is filled before a Set on another thread can complete the wait (and the
          // resumed coroutine clear the slot).
          std::function<void(uint64_t)> stored;
          if (slot.is_connected()) {
            stored = [self, slot](uint64_t id) mutable {
              slot.assign([self, id](asio::cancellation_type) { self->Abort(id); });
            };
          }
          self->Initiate(std::make_unique<Impl>(std::move(handler)), stored);
        },
        token);
  }

  // Awaits the event; true when set, false when the wait was cancelled.
  asio::awaitable<bool> Wait();
  // Awaits the event at most d; true when set.
  asio::awaitable<bool> WaitFor(Clock::duration d);

  // The two steps the wait operations are built of.
  // Stores h and calls stored with its id under the lock, or completes h at once when set.
  void Initiate(std::unique_ptr<Handler> h, const std::function<void(uint64_t)>& stored);
  // Completes waiter id with operation_aborted if it still waits.
  void Abort(uint64_t id);

 private:
  struct Waiter {
    uint64_t id;
    std::function<void()> fn;  // plain callback, or
    std::unique_ptr<Handler> handler;  // a suspended operation
  };
  mutable std::mutex mu_;
  bool set_ = false;
  uint64_t next_ = 1;
  std::vector<Waiter> waiters_;
};

}  // namespace engine::util
