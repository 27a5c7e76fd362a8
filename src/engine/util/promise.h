#pragma once
// Promise: a one-shot result carried between tasks, with a 10 s deadline from its creation.
// Resolve/Reject may be called from any task; the first one wins.
#include "engine/util/context.h"

#include <memory>

namespace engine::util {

template <class V>
class Promise {
 public:
  static constexpr Clock::duration kDeadline = std::chrono::seconds(10);

  explicit Promise(V value, Clock::duration deadline = kDeadline)
      : value_(std::move(value)), st_(std::make_shared<State>()) {
    st_->deadline = Clock::now() + deadline;
  }

  const V& Value() const { return value_; }
  V& Value() { return value_; }

  void Resolve() const { Finish(Error()); }
  void Reject(Error err) const { Finish(err ? std::move(err) : Error("rejected")); }
  bool Done() const { return st_->ev->IsSet(); }

  // No error on Resolve, the rejection otherwise, ErrDeadlineExceeded after the deadline.
  asio::awaitable<Error> Await() const {
    auto st = st_;
    auto left = st->deadline - Clock::now();
    // Awaited into a local first: g++ 12 miscompiles co_await inside a condition.
    bool set = co_await st->ev->WaitFor(left);
    if (!set) Finish(ErrDeadlineExceeded);
    std::lock_guard lk(st->mu);
    co_return st->result;
  }

 private:
  struct State {
    std::shared_ptr<Event> ev = Event::Create();
    std::mutex mu;
    bool finished = false;
    Error result;
    Clock::time_point deadline;
  };
  void Finish(Error e) const {
    {
      std::lock_guard lk(st_->mu);
      if (st_->finished) return;
      st_->finished = true;
      st_->result = std::move(e);
    }
    st_->ev->Set();
  }
  V value_;
  std::shared_ptr<State> st_;
};

}  // namespace engine::util
