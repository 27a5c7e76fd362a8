/*
 * Builds server frame headers and parses client frames with a two-state machine. Next gathers a
 * head byte by byte, then works through the payload. Its members carry a half-read frame to the
 * next call, so a parser must see one connection's bytes in order.
 */
#include "plugins/flv/ws_frame.h"

#include <algorithm>

namespace plugins::flv::ws {

// The length byte holds sizes up to 125; 126 and 127 announce a 2-byte or 8-byte big-endian size.
// 300 gives 126, 1, 44 and 70000 gives 127, five zeros, 1, 17, 112.
size_t FrameHeader(uint8_t opcode, uint64_t size, std::array<uint8_t, 10>& out) {
  out[0] = uint8_t(0x80 | (opcode & 0x0f));
  if (size < 126) {
    out[1] = uint8_t(size);
    return 2;
  }
  if (size <= 0xffff) {
    out[1] = 126;
    out[2] = uint8_t(size >> 8);
    out[3] = uint8_t(size);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[size_t(2 + i)] = uint8_t(size >> (56 - 8 * i));
  return 10;
}

ClientFrameParser::Result ClientFrameParser::Next(std::span<const uint8_t> data, size_t& consumed, ClientFrame& frame) {
  consumed = 0;
  if (fault_) return Result::Fault;
  // The second condition finishes a frame without payload right away; otherwise an empty ping at
  // the end of data would wait for the next bytes.
  while (consumed < data.size() || (state_ == State::Payload && left_ == 0)) {
    if (state_ == State::Head) {
      head_.push_back(data[consumed++]);
      if (head_.size() < 2) continue;
      uint8_t b0 = head_[0], b1 = head_[1];
      size_t len7 = b1 & 0x7f;
      // Two bytes, the longer size if there is one, and the mask: 6, 8 or 14 in all.
      size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
      if ((b0 & 0x70) != 0 || (b1 & 0x80) == 0) {
        fault_ = true;  // reserved bits without an extension, or an unmasked client frame
        return Result::Fault;
      }
      if (head_.size() < need) continue;
      uint64_t len = len7;
      if (len7 == 126) len = uint64_t(head_[2]) << 8 | head_[3];
      if (len7 == 127) {
        len = 0;
        for (int i = 0; i < 8; ++i) len = len << 8 | head_[size_t(2 + i)];
        if (len >> 63) {
          fault_ = true;
          return Result::Fault;
        }
      }
      cur_ = ClientFrame{};
      cur_.opcode = b0 & 0x0f;
      cur_.fin = (b0 & 0x80) != 0;
      bool control = (cur_.opcode & 0x08) != 0;
      if (control && (len > 125 || !cur_.fin)) {
        fault_ = true;
        return Result::Fault;
      }
      std::copy(head_.end() - 4, head_.end(), mask_.begin());
      head_.clear();
      left_ = len;
      pos_ = 0;
      state_ = State::Payload;
      continue;
    }
    size_t take = size_t(std::min<uint64_t>(left_, data.size() - consumed));
    if (cur_.opcode & 0x08) {
      // pos_ runs on across calls: if 3 payload bytes came before, the next one uses mask_[3].
      for (size_t i = 0; i < take; ++i) cur_.payload.push_back(uint8_t(data[consumed + i] ^ mask_[(pos_ + i) & 3]));
    }
    consumed += take;
    pos_ += take;
    left_ -= take;
    if (left_ == 0) {
      state_ = State::Head;
      frame = std::move(cur_);
      cur_ = ClientFrame{};
      return Result::Frame;
    }
  }
  return Result::NeedMore;
}

}  // namespace plugins::flv::ws
