#pragma once
// Buffer chains. A BLL holds one NAL unit, one audio unit or one FLV body as a chain of Buffers
// (headers in small buffers, media bytes as shared views) plus ByteLength; a BLLs holds one access
// unit as a list of BLL. Clearing keeps the chain's own storage for the next frame; the bytes are
// released (blocks go back to their pools).
#include "engine/util/buffer.h"
#include "engine/util/io.h"
#include "engine/util/slots.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace engine::util {

class BLLReader;
class BLLsReader;

class BLL {
 public:
  size_t ByteLength = 0;

  void Push(Buffer b) {
    ByteLength += b.Len();
    bufs_.push_back(std::move(b));
  }
  // Removes and returns the first buffer (empty when none).
  Buffer Shift();
  // Empties the chain (its storage is kept).
  void Clear() {
    bufs_.clear();
    ByteLength = 0;
  }
  // Releases every buffer; same as Clear here (blocks return to their pools on release).
  void Recycle() { Clear(); }
  size_t Len() const { return bufs_.size(); }
  bool Empty() const { return bufs_.empty(); }
  const std::vector<Buffer>& Buffers() const { return bufs_; }
  std::vector<Buffer>& MutableBuffers() { return bufs_; }
  auto begin() const { return bufs_.begin(); }
  auto end() const { return bufs_.end(); }
  const Buffer& Front() const { return bufs_.front(); }
  const Buffer& Back() const { return bufs_.back(); }

  // The byte slices, in order.
  std::vector<std::span<const uint8_t>> ToBuffers() const;
  // Gathered write of every slice.
  Error WriteTo(Writer& w) const;
  // One contiguous copy.
  std::vector<uint8_t> ToBytes() const;
  // Copies the content into out (which must hold ByteLength bytes).
  void CopyTo(uint8_t* out) const;

  // Byte index of the chain; ErrEOF past the end.
  Result<uint8_t> GetByte(size_t index) const;
  Result<uint32_t> GetUint24(size_t index) const { return GetUintN(index, 3); }
  // Big-endian value of n (<= 4) bytes starting at byte index.
  Result<uint32_t> GetUintN(size_t index, int n) const;

  BLLReader NewReader() const;

 private:
  std::vector<Buffer> bufs_;
};

class BLLs {
 public:
  size_t ByteLength = 0;

  // Appends a chain (moved in).
  void PushValue(BLL&& bll);
  // Starts a new, empty chain at the end and returns it (reusing kept storage).
  BLL& PushNew() { return list_.Push(); }
  // Appends b to the last chain, making a first one when there is none.
  void Push(Buffer b);
  // Accounts bytes added to a chain obtained from PushNew/Back.
  void Grow(size_t n) { ByteLength += n; }
  void Clear() {
    list_.Clear();
    ByteLength = 0;
  }
  void Recycle() { Clear(); }
  // Drops the chains and their kept storage.
  void Release() {
    list_.Release();
    ByteLength = 0;
  }
  size_t Len() const { return list_.size(); }
  bool Empty() const { return list_.empty(); }
  BLL& Back() { return list_.back(); }
  const BLL& Back() const { return list_.back(); }
  BLL& operator[](size_t i) { return list_[i]; }
  const BLL& operator[](size_t i) const { return list_[i]; }
  const BLL* begin() const { return list_.begin(); }
  const BLL* end() const { return list_.end(); }
  BLL* begin() { return list_.begin(); }
  BLL* end() { return list_.end(); }

  // One list of slices per chain.
  std::vector<std::vector<std::span<const uint8_t>>> ToList() const;
  // Every slice, flattened.
  std::vector<std::span<const uint8_t>> ToBuffers() const;
  std::vector<uint8_t> ToBytes() const;
  BLLsReader NewReader() const;

 private:
  Slots<BLL> list_;
};

// Reads a BLL front to back without consuming it.
class BLLReader {
 public:
  BLLReader() = default;
  explicit BLLReader(const BLL* bll) : bll_(bll) { Settle(); }

  bool CanRead() const { return bll_ && item_ < bll_->Len(); }
  // Skips n bytes; ErrEOF when the chain ends first (the reader is then at the end).
  Error Skip(size_t n);
  Result<uint8_t> ReadByte();
  // n <= 4 bytes, big-endian.
  Result<uint32_t> ReadBE(int n);
  // Views of the next n bytes (fewer when the chain ends), sharing ownership.
  std::vector<Buffer> ReadN(size_t n);
  // Appends views of the next n bytes to out; returns the byte count appended.
  size_t WriteNTo(size_t n, BLL& out);
  // Position inside the current buffer.
  size_t GetOffset() const { return pos_; }
  // Bytes left.
  size_t Remaining() const;
  // An unsigned LEB128 value (up to 8 bytes) and its byte count.
  struct Leb128 {
    uint64_t value = 0;
    int len = 0;
  };
  Result<Leb128> LEB128Unmarshal();

 private:
  void Settle();  // moves past exhausted buffers
  const BLL* bll_ = nullptr;
  size_t item_ = 0;
  size_t pos_ = 0;
  size_t consumed_ = 0;
};

// Reads a BLLs; ReadByte continues into the next chain when one ends.
class BLLsReader {
 public:
  explicit BLLsReader(const BLLs* blls);
  bool CanRead() const;
  Result<uint8_t> ReadByte();

 private:
  void Settle();
  const BLLs* blls_;
  size_t item_ = 0;
  BLLReader reader_;
};

}  // namespace engine::util
