#pragma once
// Byte buffers of the data plane. A Buffer is a slice (data, length, capacity) that may share a
// reference-counted Block with other Buffers, so that units, FLV bodies and RTP packets are views
// over the bytes a publisher handed in, never copies. Reads consume from the front, writes append.
// A Buffer without a Block is a plain view over bytes someone else owns ("reusable": whoever keeps
// it beyond the call that handed it over must copy it).
#include "engine/util/error.h"
#include "engine/util/io.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace engine::util {

class PoolCore;

// Storage behind Buffers: this header followed by the bytes. Counted across threads; the last
// release hands the block back to its pool class (bytes_pool.h) or frees it.
class Block {
 public:
  // A heap block of cap bytes belonging to no pool, with one reference.
  static Block* New(size_t cap);
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
  size_t cap() const { return cap_; }
  void Ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Unref() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) Release();
  }
  uint32_t Refs() const { return refs_.load(std::memory_order_acquire); }

 private:
  friend class PoolCore;
  Block() = default;
  void Release();
  std::atomic<uint32_t> refs_{1};
  uint32_t cls_ = 0;
  size_t cap_ = 0;
  PoolCore* home_ = nullptr;
  Block* next_ = nullptr;
};
static_assert(sizeof(Block) % alignof(std::max_align_t) == 0);

class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer& o) : block_(o.block_), p_(o.p_), len_(o.len_), cap_(o.cap_), flags_(o.flags_) {
    if (block_) block_->Ref();
  }
  Buffer(Buffer&& o) noexcept : block_(o.block_), p_(o.p_), len_(o.len_), cap_(o.cap_), flags_(o.flags_) {
    o.block_ = nullptr;
    o.p_ = nullptr;
    o.len_ = o.cap_ = 0;
  }
  Buffer& operator=(const Buffer& o) {
    if (this != &o) {
      if (o.block_) o.block_->Ref();
      Drop();
      block_ = o.block_, p_ = o.p_, len_ = o.len_, cap_ = o.cap_, flags_ = o.flags_;
    }
    return *this;
  }
  Buffer& operator=(Buffer&& o) noexcept {
    if (this != &o) {
      Drop();
      block_ = o.block_, p_ = o.p_, len_ = o.len_, cap_ = o.cap_, flags_ = o.flags_;
      o.block_ = nullptr;
      o.p_ = nullptr;
      o.len_ = o.cap_ = 0;
    }
    return *this;
  }
  ~Buffer() { Drop(); }

  // An owned buffer of len bytes (zeroed) with at least cap capacity.
  static Buffer Make(size_t len, size_t cap = 0);
  static Buffer CopyOf(std::span<const uint8_t> b);
  static Buffer CopyOf(std::string_view s) { return CopyOf({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }
  // A view over bytes this buffer does not own (Reuse() is true).
  static Buffer View(std::span<const uint8_t> b);
  // Adopts one already counted reference to block.
  static Buffer Adopt(Block* block, size_t len);

  uint8_t* data() const { return p_; }
  size_t Len() const { return len_; }
  size_t Cap() const { return cap_; }
  bool Empty() const { return len_ == 0; }
  std::span<const uint8_t> Bytes() const { return {p_, len_}; }
  uint8_t operator[](size_t i) const { return p_[i]; }
  // The bytes are owned (shared) by this buffer; false for plain views.
  bool Owned() const { return block_ != nullptr; }
  // True when the producer will reuse the bytes: a keeper must copy them.
  bool Reuse() const { return block_ == nullptr || (flags_ & kReuse); }
  Block* block() const { return block_; }
  // The same bytes without ownership; valid while an owner lives.
  Buffer ViewOnly() const { return View(Bytes()); }

  bool CanRead() const { return len_ > 0; }
  bool CanReadN(size_t n) const { return len_ >= n; }

  // Big-endian reads from the front; ErrEOF when too few bytes remain (nothing is consumed then).
  Result<uint8_t> ReadByte();
  Result<uint16_t> ReadUint16();
  Result<uint32_t> ReadUint24();
  Result<uint32_t> ReadUint32();
  Result<uint64_t> ReadUint64();
  Result<double> ReadFloat64();
  // Copies up to p.size() bytes out and consumes them; returns the count.
  size_t Read(std::span<uint8_t> p);
  // The next n bytes as a buffer sharing these bytes, consumed from this one.
  Result<Buffer> ReadN(size_t n);

  // Appends; only a LimitBuffer can fail.
  Error WriteByte(uint8_t v);
  Error WriteUint16(uint16_t v);
  Error WriteUint24(uint32_t v);
  Error WriteUint32(uint32_t v);
  Error WriteFloat64(double v);
  Error WriteString(std::string_view s) { return Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }
  Error Write(std::span<const uint8_t> p);
  // Extends the length by n and returns the new region (empty when a LimitBuffer is full).
  std::span<uint8_t> Malloc(size_t n);
  // Sets the length to n (growing the storage when needed).
  void Relloc(size_t n);
  void Reset() { len_ = 0; }

  // Pieces of n bytes followed by the remainder (always present, possibly empty); this buffer
  // is unchanged. n == 0 gives the whole content as the remainder.
  std::vector<Buffer> Split(size_t n) const;
  // A view of [start, start+length) clamped to the content, sharing ownership; its capacity
  // ends with it so appends to it never overwrite bytes behind it.
  Buffer SubBuf(size_t start, size_t length) const;
  // A private copy.
  Buffer Clone() const { return CopyOf(Bytes()); }

 protected:
  static constexpr uint8_t kReuse = 1, kLimit = 2;
  // Makes room for n more bytes in place; false when a LimitBuffer cannot.
  bool Ensure(size_t n);
  void Drop() {
    if (block_) block_->Unref();
    block_ = nullptr;
  }
  Block* block_ = nullptr;
  uint8_t* p_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
  uint8_t flags_ = 0;
};

// A Buffer that never grows beyond its capacity; a write that would not fit is refused whole
// with "LimitBuffer Write %d > %d" (new length, capacity).
class LimitBuffer : public Buffer {
 public:
  explicit LimitBuffer(size_t cap);
};

// A view whose producer will reuse the bytes after the call that hands them over.
inline Buffer ReuseBuffer(std::span<const uint8_t> b) { return Buffer::View(b); }

}  // namespace engine::util
