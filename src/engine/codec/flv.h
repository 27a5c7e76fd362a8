#pragma once
// FLV tag framing (FLV 10.1 E.4.1): an 11-byte tag header before the body and the 4-byte previous
// tag size after it. A writer keeps one FLVTag and sends [Header(), body..., Trailer()] as one
// gathered write; the framing bytes are rewritten for the next tag.
#include <array>
#include <cstdint>
#include <span>

namespace engine::codec {

class FLVTag {
 public:
  // Fills the framing of a tag of type (8 audio, 9 video, 18 script) at ts milliseconds whose
  // body has size bytes.
  void Build(uint8_t type, uint32_t ts, uint32_t size) {
    b_[0] = type;
    Put24(1, size);
    Put24(4, ts & 0xffffff);
    b_[7] = uint8_t(ts >> 24);
    Put24(8, 0);
    uint32_t prev = size + 11;
    b_[11] = uint8_t(prev >> 24);
    b_[12] = uint8_t(prev >> 16);
    b_[13] = uint8_t(prev >> 8);
    b_[14] = uint8_t(prev);
  }
  std::span<const uint8_t> Header() const { return {b_.data(), 11}; }
  std::span<const uint8_t> Trailer() const { return {b_.data() + 11, 4}; }

 private:
  void Put24(int at, uint32_t v) {
    b_[size_t(at)] = uint8_t(v >> 16);
    b_[size_t(at) + 1] = uint8_t(v >> 8);
    b_[size_t(at) + 2] = uint8_t(v);
  }
  std::array<uint8_t, 15> b_{};
};

}  // namespace engine::codec
