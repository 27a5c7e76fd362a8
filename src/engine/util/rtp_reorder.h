#pragma once
// RTPReorder: a window of RTPReorderBufferLen slots that puts RTP items back in sequence-number
// order. Push returns the item to deliver now (or none); call Pop repeatedly afterwards to drain
// items that have become in order. Sequence numbers are 16-bit and wrap. Items that leave without
// delivery (late, repeated, skipped over) go to OnDrop when set. One writer task only.
//
// A sequence number far from the window (more than kMaxDropout ahead or kMaxMisorder behind) is
// dropped rather than followed: one spoofed or stray packet must not make the window discard the
// real stream. Two such packets in a row (a source that restarted its numbering) re-synchronise
// the window on them (RFC 3550 A.1); Resync counts these.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace engine::util {

// Window length of every reorder window made from now on (engine setting, default 50).
extern std::atomic<uint16_t> RTPReorderBufferLen;

template <class T>
class RTPReorder {
 public:
  uint32_t Total = 0;  // items pushed
  uint32_t Drop = 0;   // items dropped
  uint32_t Resync = 0;  // times the window restarted at a new sequence number
  std::function<void(T&&)> OnDrop;

  std::optional<T> Push(uint16_t seq, T item) {
    ++Total;
    if (q_.empty()) {
      size_t len = RTPReorderBufferLen.load(std::memory_order_relaxed);
      q_.resize(len ? len : 1);
      last_seq_ = seq;
      return item;
    }
    const size_t len = q_.size();
    size_t delta = uint16_t(seq - last_seq_);
    const size_t behind = uint16_t(last_seq_ - seq);
    if (delta > std::max(kMaxDropout, 2 * len) && behind > std::max(kMaxMisorder, len)) {
      if (!Confirms(seq)) {
        ++Drop;
        Discard(std::move(item));
        return std::nullopt;
      }
      Restart(seq);
      Advance();
      return item;
    }
    probation_ = 0;
    if (behind < 32768) {  // late or repeated (also seq == lastSeq)
      ++Drop;
      Discard(std::move(item));
      return std::nullopt;
    }
    if (delta == 1) {
      Advance();
      return item;
    }
    if (delta <= len) {
      auto& slot = Slot(delta - 1);
      if (slot) Discard(std::move(*slot));
      slot = std::move(item);
      return std::nullopt;
    }
    std::optional<T> out;
    if (delta > 2 * len) {
      // Everything parked lies behind the new window: drop it all at once.
      for (auto& slot : q_) {
        if (slot) {
          ++Drop;
          Discard(std::move(*slot));
          slot.reset();
        }
      }
      head_ = 0;
      last_seq_ = uint16_t(seq - len);
    } else {
      for (; delta > len + 1; --delta) {
        if (auto skipped = Advance()) {
          ++Drop;
          Discard(std::move(*skipped));
        }
      }
      out = Advance();
    }
    Slot(len - 1) = std::move(item);
    return out;
  }

  // Takes seq without its item when Push would hand the item straight back (the next in order
  // after the first): the caller delivers it itself and need not make an item at all. False
  // when the item must go through Push.
  bool TakeInOrder(uint16_t seq) {
    if (q_.empty() || uint16_t(seq - last_seq_) != 1) return false;
    ++Total;
    probation_ = 0;
    if (auto repeat = Advance()) {
      ++Drop;
      Discard(std::move(*repeat));
    }
    return true;
  }
  // The next item in order when it is parked at the front of the window.
  std::optional<T> Pop() {
    if (q_.empty() || !Slot(0)) return std::nullopt;
    return Advance();
  }

  uint16_t LastSeq() const { return last_seq_; }

  // Hands every parked item to OnDrop (not counted) and empties the window.
  void Clear() {
    for (auto& slot : q_) {
      if (slot) Discard(std::move(*slot));
      slot.reset();
    }
  }

 private:
  static constexpr size_t kMaxDropout = 3000;
  static constexpr size_t kMaxMisorder = 100;

  // Whether seq, far from the window, follows the far packet before it.
  bool Confirms(uint16_t seq) {
    probation_ = probation_ && seq == bad_seq_ ? probation_ + 1 : 1;
    bad_seq_ = uint16_t(seq + 1);
    return probation_ >= 2;
  }
  // Empties the window (parked items are skipped over) and makes seq the next in order.
  void Restart(uint16_t seq) {
    for (auto& slot : q_) {
      if (slot) {
        ++Drop;
        Discard(std::move(*slot));
        slot.reset();
      }
    }
    head_ = 0;
    last_seq_ = uint16_t(seq - 1);
    probation_ = 0;
    ++Resync;
  }
  std::optional<T>& Slot(size_t i) { return q_[(head_ + i) % q_.size()]; }
  // Moves the window one slot: lastSeq + 1 leaves the front (returned when parked).
  std::optional<T> Advance() {
    std::optional<T> out = std::move(Slot(0));
    Slot(0).reset();
    head_ = (head_ + 1) % q_.size();
    ++last_seq_;
    return out;
  }
  void Discard(T&& item) {
    if (OnDrop) OnDrop(std::move(item));
  }

  uint16_t last_seq_ = 0;
  uint16_t bad_seq_ = 0;  // the number that would confirm the last far packet
  int probation_ = 0;     // far packets in a row
  std::vector<std::optional<T>> q_;
  size_t head_ = 0;
};

}  // namespace engine::util
