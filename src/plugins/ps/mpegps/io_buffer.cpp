/*
 * Bounds-checked reads over a vector with a read offset. Reading only moves the offset; consumed
 * bytes stay in place until Write shifts the unread rest to the front, so views handed out earlier
 * must be used up before that.
 */
#include "plugins/ps/mpegps/io_buffer.h"

#include <cstring>

namespace plugins::ps::mpegps {

using engine::util::Error;
using engine::util::Result;

const Error ErrEndOfData("EOF");

Result<uint16_t> IOBuffer::Uint16() {
  if (Len() < 2) return ErrEndOfData;
  const uint8_t* p = buf_.data() + off_;
  off_ += 2;
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

Result<uint32_t> IOBuffer::Uint32() {
  if (Len() < 4) return ErrEndOfData;
  const uint8_t* p = buf_.data() + off_;
  off_ += 4;
  // Each byte is widened before its shift: as a plain int, a first byte of 0x80 or more would be
  // shifted into the sign bit.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

Result<uint8_t> IOBuffer::ReadByte() {
  if (Len() == 0) {
    Reset();
    return ErrEndOfData;
  }
  return buf_[off_++];
}

Result<std::span<const uint8_t>> IOBuffer::ReadN(size_t n) {
  if (Len() < n) return ErrEndOfData;
  std::span<const uint8_t> v(buf_.data() + off_, n);
  off_ += n;
  return v;
}

std::span<const uint8_t> IOBuffer::Next(size_t n) {
  if (n > Len()) n = Len();
  std::span<const uint8_t> v(buf_.data() + off_, n);
  off_ += n;
  return v;
}

Error IOBuffer::Skip(size_t n) {
  if (Len() < n) return ErrEndOfData;
  off_ += n;
  return {};
}

void IOBuffer::Write(std::span<const uint8_t> data) {
  if (off_ > 0) {
    size_t n = Len();
    // Source and target can overlap, hence memmove instead of memcpy.
    if (n > 0) std::memmove(buf_.data(), buf_.data() + off_, n);
    buf_.resize(n);
    off_ = 0;
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
}

void IOBuffer::Trim(size_t keep) {
  // A buffer whose bytes, consumed ones included, exceed keep is left alone. Otherwise they are
  // copied whole, so the offset stays right.
  if (buf_.capacity() <= keep || buf_.size() > keep) return;
  std::vector<uint8_t> smaller;
  smaller.reserve(keep);
  smaller.assign(buf_.begin(), buf_.end());
  buf_.swap(smaller);
}

}  // namespace plugins::ps::mpegps
