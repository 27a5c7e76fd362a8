#pragma once
// WebSocket framing for the FLV viewer connection (RFC 6455 5.2): the header of an unmasked,
// final binary or control frame sent by the server, and a parser of the (masked) frames a client
// sends, which are read only to notice close and ping. No I/O here.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace plugins::flv {

namespace ws {

enum Opcode : uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// The header of a final frame of opcode with a payload of size bytes; returns its length (2, 4
// or 10), written into out.
size_t FrameHeader(uint8_t opcode, uint64_t size, std::array<uint8_t, 10>& out);

struct ClientFrame {
  uint8_t opcode = 0;
  bool fin = false;
  std::vector<uint8_t> payload;  // unmasked; kept only for control frames
};

// Feeds client bytes in any split; yields whole frames. Data frame payloads are skipped, not
// kept. A protocol fault (unmasked frame, control frame over 125 bytes or fragmented, reserved
// bits) makes Next fail for good.
class ClientFrameParser {
 public:
  enum class Result { NeedMore, Frame, Fault };
  // Consumes from data what it can; on Frame, frame is filled and the rest of data is left
  // unconsumed (call again with it). consumed tells how many bytes were used.
  Result Next(std::span<const uint8_t> data, size_t& consumed, ClientFrame& frame);

 private:
  enum class State { Head, Payload } state_ = State::Head;
  std::vector<uint8_t> head_;
  ClientFrame cur_;
  uint64_t left_ = 0;
  uint64_t pos_ = 0;
  std::array<uint8_t, 4> mask_{};
  bool fault_ = false;
};

}  // namespace ws
}  // namespace plugins::flv
