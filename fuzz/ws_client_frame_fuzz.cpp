// Feeds arbitrary bytes to the WebSocket client-frame parser of FLV viewers. Input: one byte
// choosing the piece size, then the stream. Checks that every byte is consumed or the parser
// faulted, that control payloads stay within 125 bytes, and that a fault is final.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "plugins/flv/ws_frame.h"

using plugins::flv::ws::ClientFrame;
using plugins::flv::ws::ClientFrameParser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + size_t{data[0]} % 64;
  std::span<const uint8_t> rest(data + 1, size - 1);
  ClientFrameParser p;
  bool fault = false;
  while (!rest.empty() && !fault) {
    std::span<const uint8_t> chunk = rest.first(std::min(piece, rest.size()));
    rest = rest.subspan(chunk.size());
    while (true) {
      size_t used = 0;
      ClientFrame f;
      auto r = p.Next(chunk, used, f);
      if (used > chunk.size()) abort();
      chunk = chunk.subspan(used);
      if (r == ClientFrameParser::Result::Fault) {
        fault = true;
        break;
      }
      if (r == ClientFrameParser::Result::NeedMore) {
        if (!chunk.empty()) abort();  // NeedMore only once everything was taken
        break;
      }
      if ((f.opcode & 0x08) && f.payload.size() > 125) abort();
    }
  }
  if (fault) {
    size_t used = 0;
    ClientFrame f;
    const uint8_t more[2] = {0x82, 0x80};
    if (p.Next(std::span<const uint8_t>(more, 2), used, f) != ClientFrameParser::Result::Fault) abort();
  }
  return 0;
}
