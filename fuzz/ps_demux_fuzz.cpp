// Feeds arbitrary bytes to the program stream demuxer as a run of RTP payloads. Input: one byte
// choosing the payload size (and whether the owner empties the pack now and then and sets stray
// marker bits), then the stream, cut at every pack start code and at that size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "plugins/ps/mpegps/dec_ps_package.h"

using namespace plugins::ps::mpegps;

namespace {
struct Checker : EsHandler {
  uint32_t sum = 0;
  void Touch(std::span<const uint8_t> bytes, size_t max) {
    if (bytes.empty() || bytes.size() > max) __builtin_trap();
    for (uint8_t b : bytes) sum += b;  // every byte must be readable
  }
  void ReceiveAudio(uint8_t, std::span<const uint8_t> frame, uint32_t, uint32_t) override {
    Touch(frame, DecPSPackage::kMaxAudioFrame);
  }
  void ReceivePSM(std::span<const uint8_t> psm, bool, bool) override {
    if (!psm.empty()) Touch(psm, 65535);
  }
  void ReceiveVideo(uint8_t, std::span<const uint8_t> frame, uint32_t, uint32_t) override {
    Touch(frame, DecPSPackage::kMaxVideoFrame);
  }
};

bool PackStartAt(std::span<const uint8_t> d, size_t i) {
  return i + 3 < d.size() && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] == 0xBA;
}
}  // namespace

// Keeps the byte sums alive so that every byte is really read.
volatile uint32_t g_sink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t max = 1 + static_cast<size_t>(data[0] >> 1) * 16;
  const bool resets = data[0] & 1;
  std::span<const uint8_t> rest(data + 1, size - 1);

  Checker checker;
  DecPSPackage demux;
  demux.SetEsHandler(&checker);
  for (size_t n = 0; !rest.empty(); ++n) {
    size_t cut = std::min(max, rest.size());
    for (size_t i = 1; i < cut; ++i) {
      if (PackStartAt(rest, i)) {
        cut = i;
        break;
      }
    }
    // The marker bit as devices set it (before the next pack), and now and then where they should not.
    const bool marker = PackStartAt(rest, cut) || (resets && n % 5 == 4);
    demux.Feed(rest.first(cut), marker);
    rest = rest.subspan(cut);
    if (resets && n % 7 == 6) demux.Reset();
    if (demux.Len() > DecPSPackage::kMaxPackSize) __builtin_trap();
  }
  static const uint8_t kFlush[14] = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0, 0, 3, 0xF8};
  demux.Feed(kFlush);
  g_sink = g_sink + checker.sum;
  return 0;
}
