#pragma once
// Size-class byte pool: class i (i >= 1) hands out blocks of 2^i bytes; class 0 stands for shells
// (views over bytes owned elsewhere) and keeps nothing. A released block goes back to its class
// while the class holds fewer than PoolSize blocks, else it is freed. A track that is given no
// pool makes one of 17 classes (2 to 65,536 bytes).
#include "engine/util/buffer.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

namespace engine::util {

// The most blocks (items) one pool class keeps. 16 until the engine start sets it from its
// setting (whose default 0 turns pooling off).
extern std::atomic<int> PoolSize;

// Shared state of a BytesPool; outlives the pool while blocks from it are in use.
class PoolCore {
 public:
  explicit PoolCore(int classes);
  void Return(Block* b);
  Block* Take(int cls);
  void Detach();  // the owning pool is gone: free what is kept, free later returns
  void Ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Unref();
  // BytesPool handles; the last one detaches the core.
  void AddHandle() {
    handles_.fetch_add(1, std::memory_order_relaxed);
    Ref();
  }
  void DropHandle();
  size_t Kept(int cls) const;
  int Classes() const { return int(classes_.size()); }

 private:
  struct Class {
    Block* head = nullptr;
    int count = 0;
  };
  ~PoolCore();
  std::atomic<uint32_t> refs_{1};  // handles plus blocks out
  std::atomic<uint32_t> handles_{1};
  mutable std::mutex mu_;
  bool alive_ = true;
  std::vector<Class> classes_;
};

class BytesPool {
 public:
  static constexpr int kDefaultClasses = 17;
  explicit BytesPool(int classes = kDefaultClasses) : core_(new PoolCore(classes)) {}
  BytesPool(const BytesPool& o) : core_(o.core_) { core_->AddHandle(); }
  BytesPool& operator=(const BytesPool& o) {
    if (core_ != o.core_) {
      o.core_->AddHandle();
      core_->DropHandle();
      core_ = o.core_;
    }
    return *this;
  }
  ~BytesPool() { core_->DropHandle(); }

  // A buffer of exactly size bytes (contents undefined) from the smallest class 2^i >= size;
  // larger than every class: an unpooled buffer of exactly size bytes.
  Buffer Get(size_t size);
  // A shell sharing b's bytes (no copy, no storage of its own).
  Buffer GetShell(const Buffer& b) { return b; }
  // Blocks kept by class cls (tests and statistics).
  size_t Kept(int cls) const { return core_->Kept(cls); }
  int Classes() const { return core_->Classes(); }
  bool operator==(const BytesPool& o) const { return core_ == o.core_; }

 private:
  PoolCore* core_;
};

}  // namespace engine::util
