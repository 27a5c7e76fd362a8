/*
 * Keeps released blocks in free lists, one per size class, so that later requests can reuse them.
 * Get turns a size into a class, Take pops a block or allocates one, and Return pushes it back or
 * frees it. One mutex guards the lists, while a reference count held by handles and by blocks out
 * decides when the core dies.
 */
#include "engine/util/bytes_pool.h"

#include <bit>
#include <new>

namespace engine::util {

std::atomic<int> PoolSize{16};

PoolCore::PoolCore(int classes) : classes_(size_t(classes < 1 ? 1 : classes)) {}

PoolCore::~PoolCore() = default;

void PoolCore::Unref() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

namespace {
void FreeBlock(Block* b) {
  b->~Block();
  ::operator delete(b);
}
}  // namespace

void PoolCore::DropHandle() {
  // Blocks still out keep the core alive until they come back; they are freed then.
  if (handles_.fetch_sub(1, std::memory_order_acq_rel) == 1) Detach();
  Unref();
}

Block* PoolCore::Take(int cls) {
  Block* b = nullptr;
  {
    std::lock_guard lk(mu_);
    Class& c = classes_[size_t(cls)];
    if (c.head) {
      b = c.head;
      c.head = b->next_;
      --c.count;
    }
  }
  if (!b) {
    b = Block::New(size_t{1} << cls);
    b->home_ = this;
    b->cls_ = uint32_t(cls);
  }
  b->next_ = nullptr;
  b->refs_.store(1, std::memory_order_relaxed);
  Ref();  // every block out holds the core
  return b;
}

void PoolCore::Return(Block* b) {
  bool kept = false;
  {
    std::lock_guard lk(mu_);
    Class& c = classes_[b->cls_];
    if (alive_ && c.count < PoolSize.load(std::memory_order_relaxed)) {
      b->next_ = c.head;
      c.head = b;
      ++c.count;
      kept = true;
    }
  }
  if (!kept) FreeBlock(b);
  // Comes after the lock is released, as it may delete the core along with its mutex.
  Unref();
}

void PoolCore::Detach() {
  std::vector<Block*> drop;
  {
    std::lock_guard lk(mu_);
    alive_ = false;
    for (auto& c : classes_) {
      for (Block* b = c.head; b;) {
        Block* n = b->next_;
        drop.push_back(b);
        b = n;
      }
      c = {};
    }
  }
  for (Block* b : drop) FreeBlock(b);
}

size_t PoolCore::Kept(int cls) const {
  std::lock_guard lk(mu_);
  if (cls < 0 || size_t(cls) >= classes_.size()) return 0;
  return size_t(classes_[size_t(cls)].count);
}

Buffer BytesPool::Get(size_t size) {
  // Sizes 0 to 2 share class 1, which also keeps size - 1 from wrapping at 0. Size 5 gives
  // bit_width(4) = 3, a block of 8 bytes; size 4 gives bit_width(3) = 2, an exact fit.
  int cls = size <= 2 ? 1 : std::bit_width(size - 1);
  if (cls >= core_->Classes()) {
    Buffer out = Buffer::Make(size);
    return out;
  }
  return Buffer::Adopt(core_->Take(cls), size);
}


}  // namespace engine::util
