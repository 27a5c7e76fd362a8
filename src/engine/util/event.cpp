/*
 * Holds waiters, either callbacks or suspended operations, until Set releases them together. Under
 * the mutex a new waiter is either stored or finds the event set, so none is missed in between.
 * Whoever takes a suspended operation off the list, Set or Abort, completes it, so it completes
 * once.
 */
#include "engine/util/event.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace engine::util {

bool Event::Set() {
  std::vector<Waiter> ws;
  {
    std::lock_guard lk(mu_);
    if (set_) return false;
    set_ = true;
    ws.swap(waiters_);
  }
  // Runs unlocked, so a callback may call Remove or OnSet on this event without deadlock.
  for (auto& w : ws) {
    if (w.fn) {
      w.fn();
    } else if (w.handler) {
      w.handler->Complete(error_code());
    }
  }
  return true;
}

bool Event::IsSet() const {
  std::lock_guard lk(mu_);
  return set_;
}

uint64_t Event::OnSet(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!set_) {
      uint64_t id = next_++;
      waiters_.push_back(Waiter{id, std::move(fn), {}});
      return id;
    }
  }
  fn();
  return 0;
}

// A callback that Set has already taken off the list can still run after this returns.
void Event::Remove(uint64_t id) {
  std::lock_guard lk(mu_);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->id == id) {
      waiters_.erase(it);
      return;
    }
  }
}

void Event::Initiate(std::unique_ptr<Handler> h, const std::function<void(uint64_t)>& stored) {
  {
    std::lock_guard lk(mu_);
    if (!set_) {
      uint64_t id = next_++;
      waiters_.push_back(Waiter{id, {}, std::move(h)});
      if (stored) stored(id);
      return;
    }
  }
  h->Complete(error_code());
}

void Event::Abort(uint64_t id) {
  std::unique_ptr<Handler> taken;
  {
    std::lock_guard lk(mu_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id == id) {
        taken = std::move(it->handler);
        waiters_.erase(it);
        break;
      }
    }
  }
  // Null when Set got there first or the id belongs to a plain callback.
  if (taken) taken->Complete(asio::error::operation_aborted);
}

asio::awaitable<bool> Event::Wait() {
  if (IsSet()) co_return true;
  auto [ec] = co_await async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec && IsSet();
}

asio::awaitable<bool> Event::WaitFor(Clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  if (IsSet()) co_return true;
  if (d <= Clock::duration::zero()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // Whichever ends first cancels the other. With as_tuple the errors come back as values instead
  // of being thrown, and the event's state alone decides the result.
  co_await (async_wait(asio::as_tuple(asio::use_awaitable)) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return IsSet();
}

}  // namespace engine::util
