/*
 * Implements counted storage blocks and the slices over them. A Buffer reads by moving its start
 * forward and appends through Ensure, which decides whether the bytes may be written in place. A
 * new block starts with one reference, which Adopt takes over without counting again; copies and
 * sub-slices add their own, and dropping the last one runs Block::Release.
 */
#include "engine/util/buffer.h"

#include "engine/util/bytes_pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace engine::util {

Block* Block::New(size_t cap) {
  // Header and bytes share one allocation, and the bytes are left uninitialised.
  void* mem = ::operator new(sizeof(Block) + cap);
  auto* b = new (mem) Block();
  b->cap_ = cap;
  return b;
}

void Block::Release() {
  if (home_) {
    home_->Return(this);
    return;
  }
  this->~Block();
  ::operator delete(this);
}

Buffer Buffer::Make(size_t len, size_t cap) {
  cap = std::max(cap, len);
  Block* b = Block::New(cap);
  std::memset(b->bytes(), 0, len);
  Buffer out = Adopt(b, len);
  return out;
}

Buffer Buffer::CopyOf(std::span<const uint8_t> src) {
  Block* b = Block::New(src.size());
  if (!src.empty()) std::memcpy(b->bytes(), src.data(), src.size());
  return Adopt(b, src.size());
}

Buffer Buffer::View(std::span<const uint8_t> b) {
  Buffer out;
  out.p_ = const_cast<uint8_t*>(b.data());
  out.len_ = out.cap_ = b.size();
  out.flags_ = kReuse;
  return out;
}

Buffer Buffer::Adopt(Block* block, size_t len) {
  Buffer out;
  out.block_ = block;
  out.p_ = block->bytes();
  out.len_ = len;
  out.cap_ = block->cap();
  return out;
}

namespace {
template <int N>
uint64_t LoadBE(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < N; ++i) v = (v << 8) | p[i];
  return v;
}
template <int N>
void StoreBE(uint8_t* p, uint64_t v) {
  // Fills from the last byte and drops bits above N bytes: WriteUint24(0x01020304) stores 02 03
  // 04.
  for (int i = N - 1; i >= 0; --i) {
    p[i] = uint8_t(v);
    v >>= 8;
  }
}
}  // namespace

// cap_ shrinks along with len_ because capacity is counted from p_, which has moved.
#define CD_BUFFER_READ(Name, T, N)              \
  Result<T> Buffer::Name() {                    \
    if (len_ < N) return ErrEOF;                \
    T v = static_cast<T>(LoadBE<N>(p_));        \
    p_ += N, len_ -= N, cap_ -= N;              \
    return v;                                   \
  }
CD_BUFFER_READ(ReadByte, uint8_t, 1)
CD_BUFFER_READ(ReadUint16, uint16_t, 2)
CD_BUFFER_READ(ReadUint24, uint32_t, 3)
CD_BUFFER_READ(ReadUint32, uint32_t, 4)
CD_BUFFER_READ(ReadUint64, uint64_t, 8)
#undef CD_BUFFER_READ

Result<double> Buffer::ReadFloat64() {
  auto v = ReadUint64();
  if (!v) return v.error();
  return std::bit_cast<double>(*v);
}

size_t Buffer::Read(std::span<uint8_t> p) {
  size_t n = std::min(p.size(), len_);
  if (n) std::memcpy(p.data(), p_, n);
  p_ += n, len_ -= n, cap_ -= n;
  return n;
}

Result<Buffer> Buffer::ReadN(size_t n) {
  if (len_ < n) return ErrEOF;
  Buffer out = SubBuf(0, n);
  p_ += n, len_ -= n, cap_ -= n;
  return out;
}

bool Buffer::Ensure(size_t n) {
  if (flags_ & kLimit) return len_ + n <= cap_;
  // Another holder may have a view over the bytes behind len_, so past this point a shared block
  // is never appended to, even with room left.
  bool unique = block_ && block_->Refs() == 1;
  if (unique && len_ + n <= cap_) return true;
  // Length 10, capacity 12 and n 5 give max(15, 24, 16) = 24.
  size_t cap = std::max({len_ + n, cap_ * 2, size_t{16}});
  Block* b = Block::New(cap);
  if (len_) std::memcpy(b->bytes(), p_, len_);
  // Length and flags are saved because the assignment below overwrites both. kReuse is cleared
  // since the bytes are now owned.
  size_t len = len_;
  uint8_t flags = flags_ & ~kReuse;
  *this = Adopt(b, len);
  flags_ = flags;
  return true;
}

Error Buffer::Write(std::span<const uint8_t> p) {
  if (!Ensure(p.size())) return Error(fmt::format("LimitBuffer Write {} > {}", len_ + p.size(), cap_));
  if (!p.empty()) std::memcpy(p_ + len_, p.data(), p.size());
  len_ += p.size();
  return {};
}

Error Buffer::WriteByte(uint8_t v) { return Write({&v, 1}); }
Error Buffer::WriteUint16(uint16_t v) {
  uint8_t b[2];
  StoreBE<2>(b, v);
  return Write(b);
}
Error Buffer::WriteUint24(uint32_t v) {
  uint8_t b[3];
  StoreBE<3>(b, v);
  return Write(b);
}
Error Buffer::WriteUint32(uint32_t v) {
  uint8_t b[4];
  StoreBE<4>(b, v);
  return Write(b);
}
Error Buffer::WriteFloat64(double v) {
  uint8_t b[8];
  StoreBE<8>(b, std::bit_cast<uint64_t>(v));
  return Write(b);
}

std::span<uint8_t> Buffer::Malloc(size_t n) {
  if (!Ensure(n)) return {};
  std::span<uint8_t> out(p_ + len_, n);
  len_ += n;
  return out;
}

void Buffer::Relloc(size_t n) {
  // A LimitBuffer is cut to its capacity: Relloc(20) at capacity 10 gives length 10. Bytes gained
  // by growing are not cleared.
  if (n > len_ && !Ensure(n - len_)) n = cap_;
  len_ = n;
}

std::vector<Buffer> Buffer::Split(size_t n) const {
  std::vector<Buffer> out;
  size_t off = 0;
  // 10 bytes split by 4 give 4, 4 and 2; 8 bytes give 4, 4 and an empty remainder. With n 0 the
  // loop would never advance.
  if (n > 0) {
    for (; len_ - off >= n && off < len_; off += n) out.push_back(SubBuf(off, n));
  }
  out.push_back(SubBuf(off, len_ - off));
  return out;
}

Buffer Buffer::SubBuf(size_t start, size_t length) const {
  start = std::min(start, len_);
  // Comparing with what is left after start avoids start + length, which could overflow.
  length = std::min(length, len_ - start);
  Buffer out(*this);
  out.p_ = p_ + start;
  out.len_ = out.cap_ = length;
  // An append to the slice then moves it to a new block; with kLimit kept it would be refused.
  out.flags_ &= ~kLimit;
  return out;
}

LimitBuffer::LimitBuffer(size_t cap) {
  Buffer b = Make(0, cap);
  *static_cast<Buffer*>(this) = std::move(b);
  // Set last, because the assignment above takes over the flags of b.
  flags_ |= kLimit;
}

}  // namespace engine::util
