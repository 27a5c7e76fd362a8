#pragma once
// FrameLock: the per-frame state word that replaces a reader-writer lock, so no task ever blocks
// a thread: bit 31 "writing", bit 30 "discard", the low bits count readers inside. The writer only
// tries (StartWrite fails while readers are inside and marks the frame discarded); a reader that
// finds the frame being written waits on the ring's FrameNotifier, which the writer signals after
// Ready.
#include <atomic>
#include <cstdint>

namespace engine::util {

class FrameLock {
 public:
  static constexpr uint32_t kWriting = 1u << 31;
  static constexpr uint32_t kDiscard = 1u << 30;
  static constexpr uint32_t kReaders = kDiscard - 1;

  enum class Enter { Ok, Writing, Discarded };

  // Takes the write lock when no reader is inside and no write runs; otherwise marks the frame
  // discarded and fails. Taking it clears an old discard mark: the writer owns the frame again
  // and what it writes next is fresh (readers that held the old content have left).
  bool StartWrite() {
    uint32_t s = state_.load(std::memory_order_relaxed);
    while ((s & (kReaders | kWriting)) == 0) {
      if (state_.compare_exchange_weak(s, (s | kWriting) & ~kDiscard, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return true;
      }
    }
    state_.fetch_or(kDiscard, std::memory_order_relaxed);
    return false;
  }
  // Releases the write lock. Sequentially consistent: it pairs with a waiting reader's
  // registration in FrameNotifier so that no wake-up is lost.
  void EndWrite() { state_.fetch_and(~kWriting, std::memory_order_seq_cst); }

  // Enters for reading unless the frame is being written or was discarded.
  Enter TryEnter() {
    uint32_t s = state_.load(std::memory_order_seq_cst);
    for (;;) {
      if (s & kDiscard) return Enter::Discarded;
      if (s & kWriting) return Enter::Writing;
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_seq_cst, std::memory_order_seq_cst)) {
        return Enter::Ok;
      }
    }
  }
  void Leave() { state_.fetch_sub(1, std::memory_order_release); }

  bool Writing() const { return state_.load(std::memory_order_seq_cst) & kWriting; }
  bool Discarded() const { return state_.load(std::memory_order_acquire) & kDiscard; }
  uint32_t Readers() const { return state_.load(std::memory_order_acquire) & kReaders; }
  // No reader inside and no write running.
  bool Idle() const { return (state_.load(std::memory_order_acquire) & (kReaders | kWriting)) == 0; }

 private:
  std::atomic<uint32_t> state_{0};
};

}  // namespace engine::util
