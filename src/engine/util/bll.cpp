/*
 * Moves media bytes around as chains of shared buffers and walks them as if they were contiguous.
 * ByteLength mirrors the sum of the buffer lengths; ToBytes and Remaining rely on it, so code that
 * edits a chain directly must keep it right. Readers hold a pointer and a position, so the chain
 * must outlive them and stay unchanged while they read.
 */
#include "engine/util/bll.h"

#include <algorithm>
#include <cstring>

namespace engine::util {

Buffer BLL::Shift() {
  if (bufs_.empty()) return {};
  Buffer b = std::move(bufs_.front());
  bufs_.erase(bufs_.begin());
  ByteLength -= b.Len();
  return b;
}

std::vector<std::span<const uint8_t>> BLL::ToBuffers() const {
  std::vector<std::span<const uint8_t>> out;
  out.reserve(bufs_.size());
  for (auto& b : bufs_) out.push_back(b.Bytes());
  return out;
}

Error BLL::WriteTo(Writer& w) const {
  for (auto& b : bufs_) {
    // A failure ends the loop here, with the earlier buffers already handed to w.
    if (auto err = w.Write(b.Bytes())) return err;
  }
  return {};
}

void BLL::CopyTo(uint8_t* out) const {
  for (auto& b : bufs_) {
    if (b.Len()) std::memcpy(out, b.data(), b.Len());
    out += b.Len();
  }
}

std::vector<uint8_t> BLL::ToBytes() const {
  std::vector<uint8_t> out(ByteLength);
  CopyTo(out.data());
  return out;
}

Result<uint8_t> BLL::GetByte(size_t index) const {
  for (auto& b : bufs_) {
    if (index < b.Len()) return b[index];
    index -= b.Len();
  }
  return ErrEOF;
}

Result<uint32_t> BLL::GetUintN(size_t index, int n) const {
  if (n < 0 || n > 4) return ErrEOF;
  uint32_t v = 0;
  size_t i = 0;
  while (i < bufs_.size() && index >= bufs_[i].Len()) index -= bufs_[i++].Len();
  // With buffers of 3 and 2 bytes, index 2 and n 2, the first byte is the last of buffer 0; index
  // 3 then equals its length, so reading goes on at byte 0 of buffer 1. Empty buffers are passed
  // the same way.
  for (int k = 0; k < n; ++k) {
    while (i < bufs_.size() && index >= bufs_[i].Len()) {
      index = 0;
      ++i;
    }
    if (i >= bufs_.size()) return ErrEOF;
    v = (v << 8) | bufs_[i][index++];
  }
  return v;
}

BLLReader BLL::NewReader() const { return BLLReader(this); }

void BLLs::PushValue(BLL&& bll) {
  ByteLength += bll.ByteLength;
  BLL& slot = list_.Push();
  // Moving buffers one by one lets the slot keep its own vector storage, and Push builds up its
  // ByteLength.
  for (auto& b : bll.MutableBuffers()) slot.Push(std::move(b));
  bll.Clear();
}

void BLLs::Push(Buffer b) {
  if (list_.empty()) list_.Push();
  ByteLength += b.Len();
  list_.back().Push(std::move(b));
}

std::vector<std::vector<std::span<const uint8_t>>> BLLs::ToList() const {
  std::vector<std::vector<std::span<const uint8_t>>> out;
  for (auto& bll : list_) out.push_back(bll.ToBuffers());
  return out;
}

std::vector<std::span<const uint8_t>> BLLs::ToBuffers() const {
  std::vector<std::span<const uint8_t>> out;
  for (auto& bll : list_) {
    for (auto& b : bll) out.push_back(b.Bytes());
  }
  return out;
}

std::vector<uint8_t> BLLs::ToBytes() const {
  std::vector<uint8_t> out;
  out.reserve(ByteLength);
  for (auto& bll : list_) {
    for (auto& b : bll) out.insert(out.end(), b.Bytes().begin(), b.Bytes().end());
  }
  return out;
}

BLLsReader BLLs::NewReader() const { return BLLsReader(this); }

// Leaves item_ on a buffer with an unread byte, or at Len() when none is left. CanRead compares
// only the index, so every advance of pos_ must be followed by this call.
void BLLReader::Settle() {
  while (bll_ && item_ < bll_->Len() && pos_ >= bll_->Buffers()[item_].Len()) {
    ++item_;
    pos_ = 0;
  }
}

size_t BLLReader::Remaining() const {
  if (!bll_) return 0;
  return bll_->ByteLength - consumed_;
}

Error BLLReader::Skip(size_t n) {
  while (n > 0) {
    if (!CanRead()) return ErrEOF;
    const Buffer& b = bll_->Buffers()[item_];
    size_t step = std::min(n, b.Len() - pos_);
    pos_ += step;
    consumed_ += step;
    n -= step;
    Settle();
  }
  return {};
}

Result<uint8_t> BLLReader::ReadByte() {
  if (!CanRead()) return ErrEOF;
  uint8_t v = bll_->Buffers()[item_][pos_++];
  ++consumed_;
  Settle();
  return v;
}

Result<uint32_t> BLLReader::ReadBE(int n) {
  if (n < 0 || n > 4) return ErrEOF;
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    auto b = ReadByte();
    // Bytes read before the chain ended stay consumed.
    if (!b) return b.error();
    v = (v << 8) | *b;
  }
  return v;
}

std::vector<Buffer> BLLReader::ReadN(size_t n) {
  BLL tmp;
  WriteNTo(n, tmp);
  return std::move(tmp.MutableBuffers());
}

size_t BLLReader::WriteNTo(size_t n, BLL& out) {
  size_t total = 0;
  while (n > 0 && CanRead()) {
    const Buffer& b = bll_->Buffers()[item_];
    size_t step = std::min(n, b.Len() - pos_);
    // With 3 bytes left in this buffer and n 5, this pushes a view of 3, then one of 2 from the
    // next buffer.
    out.Push(b.SubBuf(pos_, step));
    pos_ += step;
    consumed_ += step;
    n -= step;
    total += step;
    Settle();
  }
  return total;
}

Result<BLLReader::Leb128> BLLReader::LEB128Unmarshal() {
  Leb128 out;
  for (int i = 0; i < 8; ++i) {
    auto b = ReadByte();
    if (!b) return b.error();
    // Seven bits per byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300 with len 2.
    out.value |= uint64_t(*b & 0x7f) << (i * 7);
    out.len = i + 1;
    if (!(*b & 0x80)) return out;
  }
  return out;
}

BLLsReader::BLLsReader(const BLLs* blls) : blls_(blls) {
  if (blls_ && blls_->Len()) reader_ = BLLReader(&(*blls_)[0]);
  Settle();
}

void BLLsReader::Settle() {
  // Passes over empty chains but stops on the last one, where an exhausted reader_ means the end
  // of the whole list.
  while (blls_ && !reader_.CanRead() && item_ + 1 < blls_->Len()) {
    ++item_;
    reader_ = BLLReader(&(*blls_)[item_]);
  }
}

bool BLLsReader::CanRead() const { return reader_.CanRead(); }

Result<uint8_t> BLLsReader::ReadByte() {
  auto b = reader_.ReadByte();
  if (b) Settle();
  return b;
}

}  // namespace engine::util
