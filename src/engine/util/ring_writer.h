#pragma once
// RingWriter: the single writer of a frame ring. It fills the current frame while holding its
// write lock and Step()s to the next one; readers follow behind at their own pace without copies.
// A reader that still holds the next frame never blocks the writer: that frame leaves the ring
// (discarded, see FrameLock) and a spare node takes its place, so one slow reader costs one frame.
//
// F is the frame type; it provides StartWrite(), Ready() (release the write lock),
// Reset(), GetSequence(), SetSequence(), Lock() (its FrameLock) and Drop() (release everything a
// frame holds when it leaves the ring for a while).
//
// Threads: one writer task calls everything except the const accessors, ReaderCount and
// Notifier(), which readers use from theirs.
#include "engine/util/frame_notifier.h"
#include "engine/util/ring.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace engine::util {

template <class F>
class RingWriter {
 public:
  using Node = Ring<F>;

  RingWriter() = default;
  RingWriter(const RingWriter&) = delete;
  RingWriter& operator=(const RingWriter&) = delete;
  virtual ~RingWriter() = default;

  // Readers attached to the track; readers count themselves in and out.
  std::atomic<int32_t> ReaderCount{0};
  // Nodes in the ring (readers read it for their lag check).
  std::atomic<int> Size{0};

  // The node being written (the writer holds its frame's write lock).
  Node* Current() const { return ring_.load(std::memory_order_acquire); }
  // The frame completed last (the first frame before any Step).
  F* LastValue() const { return last_.load(std::memory_order_acquire); }
  int32_t GetReaderCount() const { return ReaderCount.load(std::memory_order_relaxed); }
  FrameNotifier& Notifier() { return notifier_; }
  int PoolCount() const { return pool_size_; }
  Node* PoolHead() const { return pool_; }
  bool Disposed() const { return dispose_flag_.load(std::memory_order_acquire) < 0; }
  // Nodes taken out while readers held them, not yet taken back.
  size_t DiscardedCount() const { return discarded_.size(); }

  // Builds a ring of n nodes with fresh frames (constructor, when given, prepares each) and
  // write-locks the first.
  void Init(int n, std::function<void(F&)> constructor = {}) {
    if (n < 1) n = 1;
    constructor_ = std::move(constructor);
    Node* first = NewNode();
    for (int i = 1; i < n; ++i) first->Prev()->Link(NewNode());
    Size.store(n, std::memory_order_release);
    first->Value.StartWrite();
    last_.store(&first->Value, std::memory_order_release);
    ring_.store(first, std::memory_order_release);
  }
  bool Ready() const { return Current() != nullptr; }

  // Inserts n nodes after the current one, spares from the pool first, and returns the first.
  Node* Glow(int n) {
    if (n <= 0) return nullptr;
    Node* run = nullptr;
    if (pool_size_ > n) {
      run = pool_;
      pool_ = pool_->Move(n - 1)->Unlink(pool_size_ - n);
      pool_size_ -= n;
    } else if (pool_size_ == n) {
      run = pool_;
      pool_ = nullptr;
      pool_size_ = 0;
    } else {
      run = pool_;
      for (int i = pool_size_; i < n; ++i) {
        Node* fresh = NewNode();
        if (run) {
          run->Prev()->Link(fresh);
        } else {
          run = fresh->Next();  // a ring of one
        }
      }
      pool_ = nullptr;
      pool_size_ = 0;
    }
    Current()->Link(run);
    Size.fetch_add(n, std::memory_order_acq_rel);
    return run;
  }

  // Takes the n nodes after the current one (the oldest frames) out of the ring. Free frames are
  // reset and kept as spares; busy ones are marked discarded and left to their readers.
  void Reduce(int n) {
    if (n <= 0) return;
    Node* p = Current()->Unlink(n);
    Node* kept = nullptr;
    for (int i = 0; i < n; ++i) {
      Node* next = p->Next();
      if (p->Value.StartWrite()) {
        p->Value.Reset();
        ReadyFrame(p->Value);
        ++pool_size_;
        if (!kept) kept = p;
      } else {
        p->Prev()->Unlink(1);  // cut it out of the run: it now forms a ring of its own
        discarded_.push_back(p);
      }
      p = next;
    }
    if (kept) {
      if (pool_) {
        pool_->Prev()->Link(kept);
      } else {
        pool_ = kept;
      }
    }
    Size.fetch_sub(n, std::memory_order_acq_rel);
  }

  // Completes the current frame and moves to the next; false after Dispose (or while another
  // Step runs).
  bool Step() {
    int32_t idle = 0;
    if (!dispose_flag_.compare_exchange_strong(idle, 1, std::memory_order_acq_rel)) return false;
    Node* cur = Current();
    last_.store(&cur->Value, std::memory_order_release);
    uint32_t seq = cur->Value.GetSequence();
    Node* next = cur->Next();
    if (next->Value.StartWrite()) {
      next->Value.Reset();
    } else {
      Reduce(1);  // a reader holds it: it leaves the ring
      for (;;) {
        next = Glow(1);
        if (next->Value.StartWrite()) break;
        // A reader that lost its place slipped into the spare; give up that one as well.
        Reduce(1);
      }
      next->Value.Reset();
    }
    next->Value.SetSequence(seq + 1);
    ring_.store(next, std::memory_order_release);
    ReadyFrame(cur->Value);
    int32_t busy = 1;
    if (!dispose_flag_.compare_exchange_strong(busy, 0, std::memory_order_acq_rel)) {
      ReadyFrame(next->Value);  // disposed meanwhile: wake readers waiting on the new frame
    }
    if (!discarded_.empty()) Reclaim();
    return true;
  }

  // Ends writing; readers waiting on the current frame are released.
  void Dispose() {
    if (dispose_flag_.fetch_sub(2, std::memory_order_acq_rel) - 2 == -2) {
      if (Node* cur = Current()) ReadyFrame(cur->Value);
    }
  }

 protected:
  void ReadyFrame(F& f) {
    f.Ready();
    notifier_.Notify();
  }

 private:
  Node* NewNode() {
    nodes_.push_back(std::make_unique<Node>());
    Node* n = nodes_.back().get();
    if (constructor_) constructor_(n->Value);
    return n->Next();  // links it to itself
  }

  // Discarded frames whose readers have all left become spares again. Nobody can enter them
  // while discarded, so an idle one is safe to reset.
  void Reclaim() {
    size_t keep = 0;
    for (Node* n : discarded_) {
      if (n->Value.Lock().Idle() && n->Value.StartWrite()) {
        n->Value.Reset();
        ReadyFrame(n->Value);
        if (pool_) {
          pool_->Prev()->Link(n);
        } else {
          pool_ = n;
        }
        ++pool_size_;
      } else {
        discarded_[keep++] = n;
      }
    }
    discarded_.resize(keep);
  }

  std::atomic<Node*> ring_{nullptr};
  std::atomic<F*> last_{nullptr};
  Node* pool_ = nullptr;
  int pool_size_ = 0;
  std::function<void(F&)> constructor_;
  std::atomic<int32_t> dispose_flag_{0};
  std::vector<std::unique_ptr<Node>> nodes_;  // owns every node ever made
  std::vector<Node*> discarded_;
  FrameNotifier notifier_;
};

}  // namespace engine::util
