#pragma once
// Growable byte buffer with a read offset: the pack being collected by the demuxer. Reads are
// big-endian and bounds-checked; a failed read returns ErrEndOfData and leaves the offset as it was.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/util/error.h"

namespace plugins::ps::mpegps {

extern const engine::util::Error ErrEndOfData;  // "EOF": fewer bytes remain than a read needs

class IOBuffer {
 public:
  // Number of unread bytes.
  size_t Len() const { return buf_.size() - off_; }
  // The unread bytes.
  std::span<const uint8_t> Unread() const { return {buf_.data() + off_, Len()}; }

  engine::util::Result<uint16_t> Uint16();
  engine::util::Result<uint32_t> Uint32();
  // The next byte. At the end it empties the buffer (length and offset 0) before failing.
  engine::util::Result<uint8_t> ReadByte();
  // A view of the next n bytes, valid until the next Write or Reset.
  engine::util::Result<std::span<const uint8_t>> ReadN(size_t n);
  // A view of at most n bytes; never fails.
  std::span<const uint8_t> Next(size_t n);
  engine::util::Error Skip(size_t n);

  // Moves the unread bytes to the front, appends data and rewinds the offset to 0.
  void Write(std::span<const uint8_t> data);
  // Empties the buffer; its memory is kept for the next pack.
  void Reset() {
    buf_.clear();
    off_ = 0;
  }
  // Gives back memory beyond keep bytes after an unusually large pack.
  void Trim(size_t keep);
  size_t Capacity() const { return buf_.capacity(); }
  // Room for n bytes in all, so that a pack of that size grows the buffer once, not by doubling.
  void Reserve(size_t n) { buf_.reserve(n); }
  // Empties the buffer and gives back all its memory.
  void Release() {
    std::vector<uint8_t>().swap(buf_);
    off_ = 0;
  }

 private:
  std::vector<uint8_t> buf_;
  size_t off_ = 0;
};

}  // namespace plugins::ps::mpegps
