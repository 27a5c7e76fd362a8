#include "engine/util/frame_notifier.h"

namespace engine::util {

FrameNotifier::~FrameNotifier() {
  // Waiters hold the ring alive through their reader, so none should be left; abort any anyway.
  Waiter* list;
  {
    std::lock_guard lk(mu_);
    list = head_;
    head_ = tail_ = nullptr;
    waiting_.store(0);
  }
  while (list) {
    Waiter* n = list->next;
    list->Complete(boost::asio::error::operation_aborted, false);
    list = n;
  }
}

uint64_t FrameNotifier::Add(Waiter* w) {
  std::lock_guard lk(mu_);
  w->id = next_id_++;
  w->next = nullptr;
  if (tail_) {
    tail_->next = w;
  } else {
    head_ = w;
  }
  tail_ = w;
  waiting_.fetch_add(1, std::memory_order_seq_cst);
  return w->id;
}

FrameNotifier::Waiter* FrameNotifier::Remove(uint64_t id) {
  std::lock_guard lk(mu_);
  Waiter* prev = nullptr;
  for (Waiter* w = head_; w; prev = w, w = w->next) {
    if (w->id != id) continue;
    if (prev) {
      prev->next = w->next;
    } else {
      head_ = w->next;
    }
    if (tail_ == w) tail_ = prev;
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    return w;
  }
  return nullptr;
}

void FrameNotifier::NotifySlow() {
  Waiter* list;
  {
    std::lock_guard lk(mu_);
    list = head_;
    head_ = tail_ = nullptr;
    waiting_.store(0, std::memory_order_relaxed);
  }
  if (!list) return;
  auto ex = list->Executor();
  boost::asio::post(ex, [list]() {
    for (Waiter* w = list; w;) {
      Waiter* n = w->next;
      w->Complete({}, true);
      w = n;
    }
  });
}

}  // namespace engine::util
