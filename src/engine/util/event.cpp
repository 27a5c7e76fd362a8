#include "engine/util/event.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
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

namespace {

// One timed wait. Whichever of the event, the timer and a cancellation of the awaiting
// operation comes first claims the completion; the others find it claimed and do nothing.
// Racing the two with awaitable operators is unsafe on a pool: the side that ends first emits
// cancellation into the other's slot while the other may be finishing on another thread.
template <class H>
struct TimedWait {
  TimedWait(H h, std::weak_ptr<Event> ev, const asio::any_io_executor& ex)
      : handler(std::move(h)), event(std::move(ev)), timer(ex) {}

  // The pending timer owns the wait; an event that outlives the runtime holds only this. The
  // claim runs on the wait's executor: the wait must end on a thread of its io_context, which may
  // be gone by the time the setting thread lets go of it.
  struct OnEvent : Event::Handler {
    OnEvent(std::weak_ptr<TimedWait> w, asio::any_io_executor ex) : w(std::move(w)), ex(std::move(ex)) {}
    void Complete(error_code ec) override {
      // Aborted: the wait ended otherwise and dropped this waiter.
      if (ec == asio::error::operation_aborted || w.expired()) return;
      asio::post(ex, [w = std::move(w)] {
        if (auto s = w.lock()) s->Finish();
      });
    }
    std::weak_ptr<TimedWait> w;
    asio::any_io_executor ex;
  };

  // Works on its own references: once the event can complete the wait, the awaiting coroutine
  // may resume on another thread and destroy the initiation that called this.
  static void Start(std::shared_ptr<TimedWait> self, std::shared_ptr<Event> ev, Clock::duration d) {
    auto slot = asio::get_associated_cancellation_slot(self->handler);
    if (slot.is_connected()) {
      slot.assign([w = std::weak_ptr<TimedWait>(self)](asio::cancellation_type) {
        if (auto s = w.lock()) s->Finish();
      });
    }
    ev->Initiate(std::make_unique<OnEvent>(self, self->timer.get_executor()), [w = self.get()](uint64_t id) {
      std::lock_guard lk(w->mu);
      w->waiter = id;
    });
    uint64_t stale;
    {
      std::lock_guard lk(self->mu);
      if (!self->claimed) {
        self->timer.expires_after(d);
        self->timer.async_wait([self](error_code) { self->Finish(); });
        return;
      }
      stale = self->waiter;  // a cancellation came before the waiter was registered
    }
    if (stale != 0) ev->Abort(stale);
  }

  void Finish() {
    uint64_t id;
    {
      std::lock_guard lk(mu);
      if (claimed) return;
      claimed = true;
      timer.cancel();
      id = waiter;
    }
    // A waiter still registered (the timer or a cancellation won) is dropped; its own
    // completion then finds the wait claimed.
    if (auto ev = event.lock(); ev && id != 0) ev->Abort(id);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler, timer.get_executor());
    asio::post(ex, [h = std::move(handler), slot]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(h)();
    });
  }

  H handler;
  std::weak_ptr<Event> event;
  asio::steady_timer timer;
  std::mutex mu;  // claimed, and the timer against a claim on another thread
  bool claimed = false;
  uint64_t waiter = 0;  // the event's id of this wait; 0 until registered
};

// A plain function, so the initiation's captures are not a temporary of the coroutine's co_await.
asio::awaitable<void> TimedWaitOn(std::shared_ptr<Event> ev, asio::any_io_executor ex, Clock::duration d) {
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [ev = std::move(ev), ex = std::move(ex), d](auto handler) {
        using H = std::decay_t<decltype(handler)>;
        TimedWait<H>::Start(std::make_shared<TimedWait<H>>(std::move(handler), ev, ex), ev, d);
      },
      asio::use_awaitable);
}

}  // namespace

asio::awaitable<bool> Event::WaitFor(Clock::duration d) {
  if (IsSet()) co_return true;
  if (d <= Clock::duration::zero()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  auto wait = TimedWaitOn(shared_from_this(), ex, d);
  co_await std::move(wait);
  co_return IsSet();
}

}  // namespace engine::util
