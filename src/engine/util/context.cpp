#include "engine/util/context.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace engine::util {

struct Context::Node {
  std::shared_ptr<Event> done = Event::Create();
  std::mutex mu;
  Error cause;
  std::optional<Clock::time_point> deadline;
  // Keeps the parent's callback registered while this node lives.
  Context::Registration parentLink;
  std::shared_ptr<asio::steady_timer> timer;

  bool CancelWith(Error c) {
    {
      std::lock_guard lk(mu);
      if (cause) return false;
      cause = std::move(c);
    }
    // The cause is stored before the event is set, so whoever it wakes can read it. The lock is
    // released first because children's callbacks run inside Set and lock this same mutex.
    done->Set();
    return true;
  }
};

Context Context::Background() { return Context(std::make_shared<Node>()); }

Context Context::Child() const {
  auto child = std::make_shared<Node>();
  child->deadline = Deadline();
  std::weak_ptr<Node> weak = child;
  // The parent's event is set only by its CancelWith, which runs this: the parent is alive here.
  Node* parent = n_.get();
  child->parentLink = OnCancel([weak, parent] {
    auto c = weak.lock();
    if (!c) return;
    Error why = ErrCanceled;
    {
      std::lock_guard lk(parent->mu);
      if (parent->cause) why = parent->cause;
    }
    c->CancelWith(why);
  });
  // Once the child has ended, the parent need not call it any more. A plain pointer, for the
  // same reason (and a callback of that size is stored without an allocation of its own).
  Node* self = child.get();
  child->done->OnSet([self] { self->parentLink.Reset(); });
  return Context(child);
}

Context Context::WithTimeout(const asio::any_io_executor& ex, Clock::duration d) const {
  Context c = Child();
  auto dl = Clock::now() + d;
  {
    std::lock_guard lk(c.n_->mu);
    // The earlier deadline stands: with 2 s left from the parent, a d of 5 s changes nothing here.
    if (!c.n_->deadline || dl < *c.n_->deadline) c.n_->deadline = dl;
  }
  auto timer = std::make_shared<asio::steady_timer>(ex, d);
  std::weak_ptr<Node> weak = c.n_;
  timer->async_wait([weak](error_code ec) {
    if (ec) return;
    if (auto n = weak.lock()) n->CancelWith(ErrDeadlineExceeded);
  });
  // Cancel the timer promptly when the context ends another way. The timer is only touched on
  // its executor, never concurrently.
  c.n_->done->OnSet([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  c.n_->timer = timer;
  return c;
}

bool Context::Cancel(Error cause) const { return n_->CancelWith(cause ? std::move(cause) : ErrCanceled); }

bool Context::Done() const { return n_->done->IsSet(); }

Error Context::Cause() const {
  std::lock_guard lk(n_->mu);
  return n_->cause;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lk(n_->mu);
  return n_->deadline;
}

asio::awaitable<bool> Context::Wait() const {
  // The copy lives in the coroutine frame, so the event survives even if this handle is dropped
  // during the wait.
  auto ev = n_->done;
  co_return co_await ev->Wait();
}

asio::awaitable<bool> Context::WaitFor(Clock::duration d) const {
  auto ev = n_->done;
  co_return co_await ev->WaitFor(d);
}

asio::awaitable<bool> Context::Sleep(Clock::duration d) const {
  auto ev = n_->done;
  co_return !(co_await ev->WaitFor(d));
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  // When fn ran at once the id is 0, and the Registration then has nothing to remove.
  uint64_t id = n_->done->OnSet(std::move(fn));
  return Registration(n_->done, id);
}

}  // namespace engine::util
