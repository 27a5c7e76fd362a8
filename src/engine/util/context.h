#pragma once
// Context: a cancellation tree. Every stream, IO, plugin and request owns one; cancelling a
// node cancels its whole subtree with the same cause. A Context is a cheap shared handle.
#include "engine/util/error.h"
#include "engine/util/event.h"

#include <memory>
#include <optional>

namespace engine::util {

class Context {
 public:
  // A root that is never cancelled by anyone else.
  static Context Background();

  // A node cancelled when this one is (at once, when this one is done already).
  Context Child() const;
  // A child that cancels itself with ErrDeadlineExceeded after d; the timer runs on ex.
  Context WithTimeout(const asio::any_io_executor& ex, Clock::duration d) const;

  // Cancels this node and its subtree; the first cause wins. Returns true when this call did it.
  bool Cancel(Error cause = ErrCanceled) const;
  bool Done() const;
  // Why it ended; no error while running.
  Error Cause() const;
  // Also reports deadline, for WithTimeout nodes.
  std::optional<Clock::time_point> Deadline() const;

  // Ends when the context is done (true) or the awaiting operation is cancelled (false).
  asio::awaitable<bool> Wait() const;
  // Like Wait, but gives up after d (false).
  asio::awaitable<bool> WaitFor(Clock::duration d) const;
  // Sleeps d; false when the context ended first.
  asio::awaitable<bool> Sleep(Clock::duration d) const;

  // Runs fn when the context is cancelled (at once if it is). fn must not block.
  class Registration;
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

  bool operator==(const Context& o) const { return n_ == o.n_; }

 private:
  struct Node;
  explicit Context(std::shared_ptr<Node> n) : n_(std::move(n)) {}
  std::shared_ptr<Node> n_;
};

// Removes its callback when destroyed.
class Context::Registration {
 public:
  Registration() = default;
  Registration(std::shared_ptr<Event> ev, uint64_t id) : ev_(std::move(ev)), id_(id) {}
  Registration(Registration&& o) noexcept : ev_(std::move(o.ev_)), id_(o.id_) { o.id_ = 0; }
  Registration& operator=(Registration&& o) noexcept {
    Reset();
    ev_ = std::move(o.ev_);
    id_ = o.id_;
    o.id_ = 0;
    return *this;
  }
  ~Registration() { Reset(); }
  void Reset() {
    if (ev_ && id_) ev_->Remove(id_);
    ev_.reset();
    id_ = 0;
  }

 private:
  std::shared_ptr<Event> ev_;
  uint64_t id_ = 0;
};

}  // namespace engine::util
