#pragma once
// GolombBitReader: MSB-first bit reader with Exp-Golomb codes (ITU-T H.264 9.1) over a NAL unit's
// payload. With rbsp set it skips emulation-prevention bytes (00 00 03) as it goes, so parameter
// sets are read without first copying them out. Every read checks the end.
#include "engine/util/error.h"

#include <cstdint>
#include <span>

namespace engine::codec {

class GolombBitReader {
 public:
  explicit GolombBitReader(std::span<const uint8_t> data, bool rbsp = true) : data_(data), rbsp_(rbsp) {}

  util::Result<uint32_t> ReadBit();
  // n <= 32 bits.
  util::Result<uint32_t> ReadBits(int n);
  util::Result<uint64_t> ReadBits64(int n);
  // ue(v); more than 31 leading zero bits is refused.
  util::Result<uint32_t> ReadExponentialGolombCode();
  // se(v)
  util::Result<int32_t> ReadSE();
  util::Error Skip(int n);
  bool AtEnd() const { return pos_ >= data_.size(); }

 private:
  util::Error LoadByte();
  std::span<const uint8_t> data_;
  bool rbsp_;
  size_t pos_ = 0;
  int zeros_ = 0;
  uint8_t cur_ = 0;
  int left_ = 0;
};

}  // namespace engine::codec
