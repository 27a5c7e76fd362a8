/*
 * Reads bits from a byte span through a one-byte cache. Every read ends in ReadBit, which calls
 * LoadByte when the cache is empty, so end checks and emulation-prevention skipping happen in one
 * place.
 */
#include "engine/codec/golomb.h"

#include "engine/codec/codec.h"
#include "engine/util/io.h"

namespace engine::codec {

util::Error GolombBitReader::LoadByte() {
  if (pos_ >= data_.size()) return util::ErrUnexpectedEOF;
  uint8_t b = data_[pos_++];
  // In 00 00 03 01 the 03 is dropped and 01 is loaded. The zero count restarts, as the dropped
  // byte breaks the run.
  if (rbsp_ && zeros_ >= 2 && b == 3) {  // emulation prevention (H.264 7.4.1)
    zeros_ = 0;
    if (pos_ >= data_.size()) return util::ErrUnexpectedEOF;
    b = data_[pos_++];
  }
  zeros_ = b == 0 ? zeros_ + 1 : 0;
  cur_ = b;
  left_ = 8;
  return {};
}

util::Result<uint32_t> GolombBitReader::ReadBit() {
  if (left_ == 0) {
    if (auto err = LoadByte()) return err;
  }
  --left_;
  return uint32_t((cur_ >> left_) & 1);
}

util::Result<uint64_t> GolombBitReader::ReadBits64(int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) {
    auto b = ReadBit();
    if (!b) return b.error();
    v = (v << 1) | *b;
  }
  return v;
}

util::Result<uint32_t> GolombBitReader::ReadBits(int n) {
  if (n > 32) return ErrSPSInvalid;
  auto v = ReadBits64(n);
  if (!v) return v.error();
  return uint32_t(*v);
}

util::Error GolombBitReader::Skip(int n) {
  for (int i = 0; i < n; ++i) {
    auto b = ReadBit();
    if (!b) return b.error();
  }
  return {};
}

// For 00101 there are two zeros, then 01 after the 1: 4 - 1 + 1 = 4. With at most 31 zeros the
// result fits 32 bits.
util::Result<uint32_t> GolombBitReader::ReadExponentialGolombCode() {
  int zeros = 0;
  for (;;) {
    auto b = ReadBit();
    if (!b) return b.error();
    if (*b) break;
    if (++zeros > 31) return ErrSPSInvalid;
  }
  auto rest = ReadBits(zeros);
  if (!rest) return rest.error();
  return uint32_t((uint64_t(1) << zeros) - 1 + *rest);
}

util::Result<int32_t> GolombBitReader::ReadSE() {
  auto k = ReadExponentialGolombCode();
  if (!k) return k.error();
  uint32_t v = *k;
  // Codes 1, 2, 3, 4 map to 1, -1, 2, -2.
  return (v & 1) ? int32_t((v + 1) / 2) : -int32_t(v / 2);
}

}  // namespace engine::codec
