#pragma once
// FrameNotifier: where readers of one ring wait for the writer. A reader that finds the frame it
// wants still being written awaits WaitUntil(frame is readable); the writer calls Notify after
// each Ready. Notify costs the writer O(1) however many readers wait: it takes the waiting list
// and posts one job that resumes them all (inline when they share that executor). A cancelled
// waiter is found by its id in a contiguous list: many readers giving up on the same frame at
// once cost a short scan each, not a walk through every other waiter.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace engine::util {

class FrameNotifier {
 public:
  FrameNotifier() = default;
  FrameNotifier(const FrameNotifier&) = delete;
  FrameNotifier& operator=(const FrameNotifier&) = delete;
  ~FrameNotifier();

  // Wakes every current waiter (they re-check their condition). Cheap when nobody waits.
  void Notify() {
    if (waiting_.load(std::memory_order_seq_cst) == 0) return;
    NotifySlow();
  }

  // Ends when pred() holds (true) or when the awaiting operation is cancelled (false). pred must
  // read state the writer publishes before Notify (a frame's FrameLock).
  template <class Pred>
  boost::asio::awaitable<bool> WaitUntil(Pred pred) {
    namespace asio = boost::asio;
    for (;;) {
      if (pred()) co_return true;
      auto [ec] = co_await AsyncWait(pred, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return pred();
    }
  }

  uint32_t Waiting() const { return waiting_.load(std::memory_order_relaxed); }

  // One wait without a coroutine of its own: completes at once when pred() holds, else at the
  // next Notify (pred may still be false then: look again) or with operation_aborted when the
  // token's cancellation slot is emitted. pred is called only before this returns.
  template <class Pred, class Token>
  auto AsyncWait(Pred& pred, Token&& token) {
    namespace asio = boost::asio;
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, &pred](auto handler) {
          // Once the waiter is in the list a Notify on another thread may complete it and resume
          // the caller, which frees this function object and the caller's pred: from then on only
          // copies on this stack are used, and the slot (the caller's too) is set before.
          FrameNotifier* const self = this;
          const Pred check = pred;
          using H = std::decay_t<decltype(handler)>;
          struct Impl final : Waiter {
            explicit Impl(H h) : h(std::move(h)) {}
            asio::any_io_executor Executor() override { return asio::get_associated_executor(h); }
            void Complete(boost::system::error_code ec, const asio::any_io_executor* running) override {
              H local = std::move(h);
              using Alloc = asio::recycling_allocator<Impl>;
              Alloc a;
              this->~Impl();
              std::allocator_traits<Alloc>::deallocate(a, this, 1);
              auto ex = asio::get_associated_executor(local);
              // Already inside a job of the waiter's own executor: resume it right here (a
              // dispatch would find the same, at several type-erased calls per waiter).
              if (running && *running == ex) {
                std::move(local)(ec);
                return;
              }
              auto run = [local = std::move(local), ec]() mutable { std::move(local)(ec); };
              if (running) {
                asio::dispatch(ex, std::move(run));
              } else {
                asio::post(ex, std::move(run));
              }
            }
            H h;
          };
          auto slot = asio::get_associated_cancellation_slot(handler);
          const uint64_t id = self->NewId();
          // A cancellation before Add finds nothing; it comes from the caller's own executor,
          // which is busy here, so it cannot come before Add.
          if (slot.is_connected()) {
            slot.assign([self, id](asio::cancellation_type) {
              if (Waiter* gone = self->Remove(id)) gone->Complete(asio::error::operation_aborted, nullptr);
            });
          }
          using Alloc = asio::recycling_allocator<Impl>;
          Alloc a;
          Impl* w = std::allocator_traits<Alloc>::allocate(a, 1);
          new (w) Impl(std::move(handler));
          self->Add(id, w);
          // A Notify between the caller's check and Add would be lost: look again now.
          if (check()) {
            if (Waiter* mine = self->Remove(id)) mine->Complete({}, nullptr);
          }
        },
        token);
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual boost::asio::any_io_executor Executor() = 0;
    // Frees the waiter and runs its completion. running: the executor of the wake-up job this
    // runs in (inline when it is the waiter's, else dispatched); nullptr: posted.
    virtual void Complete(boost::system::error_code ec, const boost::asio::any_io_executor* running) = 0;
  };

  uint64_t NewId() { return next_id_.fetch_add(1, std::memory_order_relaxed); }
  void Add(uint64_t id, Waiter* w);
  // Takes waiter id out of the list; nullptr when Notify took it already.
  Waiter* Remove(uint64_t id);
  void NotifySlow();

  using Entry = std::pair<uint64_t, Waiter*>;  // id, waiter
  std::atomic<uint32_t> waiting_{0};
  std::mutex mu_;
  std::vector<Entry> waiters_;
  std::atomic<uint64_t> next_id_{1};
};

}  // namespace engine::util
