// Splits arbitrary bytes as RTP over TCP. Input: one byte choosing the receive size, then the
// stream. Checks that every byte is delivered, dropped or still buffered, that every packet can hold
// an RTP header, and that the buffered bytes stay within one packet and its look-ahead.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "plugins/ps/tcp_rtp_framing.h"

using plugins::ps::TcpRtpFraming;

// Keeps the byte sums alive so that every byte is really read.
volatile uint32_t g_sink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + size_t{data[0]} * 9;
  std::span<const uint8_t> rest(data + 1, size - 1);

  TcpRtpFraming framing;
  uint64_t delivered = 0;
  uint32_t sum = 0;
  for (size_t n = 0; !rest.empty(); ++n) {
    const size_t k = std::min(piece, rest.size());
    if (n % 2) {
      framing.Write(rest.first(k));
    } else {
      auto space = framing.Prepare(k);
      std::memcpy(space.data(), rest.data(), k);
      framing.Commit(k);
    }
    rest = rest.subspan(k);
    while (auto p = framing.Next()) {
      if (p->size() < 12 || ((*p)[0] & 0xC0) != 0x80) __builtin_trap();
      for (uint8_t b : *p) sum += b;
      delivered += 2 + p->size();
    }
    if (framing.Buffered() > 2 + 65535 + 2 + 12) __builtin_trap();
  }
  if (delivered + framing.SkippedBytes() + framing.Buffered() != size - 1) __builtin_trap();
  g_sink = g_sink + sum;
  return 0;
}
