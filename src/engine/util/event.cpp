#include "engine/util/event.h"

#include "engine/util/task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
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
  if (taken) taken->Complete(asio::error::operation_aborted);
}

asio::awaitable<bool> Event::Wait() {
  if (IsSet()) co_return true;
  auto [ec] = co_await async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec && IsSet();
}

namespace {
// The two waits of a WaitFor race on the awaiting coroutine's executor. On a pool of several
// threads the timer and a Set could complete at once on two threads, and the one that won
// cancelled the other through memory the other was freeing: they race on a strand then.
bool Serial(const asio::any_io_executor& ex) {
  return SingleThreaded(ex) || ex.target<asio::strand<asio::any_io_executor>>() ||
         ex.target<asio::strand<asio::io_context::executor_type>>();
}
}  // namespace

asio::awaitable<bool> Event::WaitFor(Clock::duration d) {
  if (IsSet()) co_return true;
  if (d <= Clock::duration::zero()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  if (!Serial(ex)) co_return co_await asio::co_spawn(asio::make_strand(ex), RaceTimer(d), asio::use_awaitable);
  co_return co_await RaceTimer(d);
}

asio::awaitable<bool> Event::RaceTimer(Clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await (async_wait(asio::as_tuple(asio::use_awaitable)) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return IsSet();
}

}  // namespace engine::util
