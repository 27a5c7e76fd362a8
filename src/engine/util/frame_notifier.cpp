#include "engine/util/frame_notifier.h"

namespace engine::util {

FrameNotifier::~FrameNotifier() {
  // Waiters hold the ring alive through their reader, so none should be left; abort any anyway.
  std::vector<Entry> list;
  {
    std::lock_guard lk(mu_);
    list.swap(waiters_);
    waiting_.store(0);
  }
  for (auto& [id, w] : list) w->Complete(boost::asio::error::operation_aborted, nullptr);
}

void FrameNotifier::Add(uint64_t id, Waiter* w) {
  std::lock_guard lk(mu_);
  waiters_.emplace_back(id, w);
  waiting_.fetch_add(1, std::memory_order_seq_cst);
}

FrameNotifier::Waiter* FrameNotifier::Remove(uint64_t id) {
  std::lock_guard lk(mu_);
  for (auto& e : waiters_) {
    if (e.first != id) continue;
    Waiter* w = e.second;
    e = waiters_.back();  // the order of wake-ups does not matter
    waiters_.pop_back();
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    return w;
  }
  return nullptr;
}

void FrameNotifier::NotifySlow() {
  std::vector<Entry> list;
  {
    std::lock_guard lk(mu_);
    list.swap(waiters_);
    waiting_.store(0, std::memory_order_relaxed);
  }
  if (list.empty()) return;
  auto ex = list.front().second->Executor();
  boost::asio::post(ex, [ex, list = std::move(list)]() {
    for (auto& [id, w] : list) w->Complete({}, &ex);
  });
}

}  // namespace engine::util
