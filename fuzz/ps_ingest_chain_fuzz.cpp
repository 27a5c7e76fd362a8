// The PS ingest chain of one RTP/TCP connection (framing, RTP decoding, reorder window, demuxer)
// fed a camera's valid packets interleaved with hostile ones. Input: a run of operations, each a
// byte: 0 the next valid packet, 1 the next two swapped, 2 a packet of the input's bytes (length
// byte, then that many), 3 stray bytes (count byte, then that many), 4 a valid packet with another
// SSRC or far sequence number. After the input, the rest of the camera's stream follows in order:
// the chain must have recovered and deliver its frames.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/util/rtp_packet.h"
#include "engine/util/rtp_reorder.h"
#include "tools/media/ps_packer.h"
#include "plugins/ps/mpegps/dec_ps_package.h"
#include "plugins/ps/tcp_rtp_framing.h"

using namespace plugins::ps;
using ps_fixtures::Bytes;

namespace {

constexpr uint32_t kSsrc = 0x01020304;

struct Checker : mpegps::EsHandler {
  size_t video = 0;
  uint32_t sum = 0;
  void Touch(std::span<const uint8_t> bytes, size_t max) {
    if (bytes.empty() || bytes.size() > max) __builtin_trap();
    for (uint8_t b : bytes) sum += b;
  }
  void ReceiveAudio(uint8_t, std::span<const uint8_t> f, uint32_t, uint32_t) override {
    Touch(f, mpegps::DecPSPackage::kMaxAudioFrame);
  }
  void ReceivePSM(std::span<const uint8_t> psm, bool, bool) override {
    if (!psm.empty()) Touch(psm, 65535);
  }
  void ReceiveVideo(uint8_t, std::span<const uint8_t> f, uint32_t, uint32_t) override {
    Touch(f, mpegps::DecPSPackage::kMaxVideoFrame);
    ++video;
  }
};

// A camera's packets: packs of one 6 KB video frame and one ADTS frame each, the first with a map,
// as payloads with their RTP time stamps.
struct Payload {
  uint32_t ts;
  Bytes bytes;
};
const std::vector<Payload>& Payloads() {
  static const std::vector<Payload> payloads = [] {
    std::vector<ps_fixtures::MediaFrame> frames;
    uint32_t noise = 1;
    for (uint64_t i = 0; i < 48; ++i) {
      Bytes v{0, 0, 0, 1, uint8_t(i % 8 ? 0x41 : 0x65)};
      while (v.size() < 6000) v.push_back(uint8_t((noise = noise * 1103515245 + 12345) >> 16));
      frames.push_back({.video = true, .data = v, .pts = 3600 * i, .dts = 3600 * i, .key = i % 8 == 0});
      Bytes a{0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC};
      a.resize(16, 0x21);
      frames.push_back({.video = false, .data = a, .pts = 3600 * i + 10, .dts = 3600 * i + 10});
    }
    std::vector<Payload> out;
    const auto packs = ps_fixtures::PackStream(frames);
    for (size_t k = 0; k < packs.size(); ++k) {
      for (auto& p : ps_fixtures::SplitPack(packs[k], 1400)) out.push_back({uint32_t(frames[k].dts), p});
    }
    return out;
  }();
  return payloads;
}

struct Chain {
  TcpRtpFraming framing;
  engine::util::RTPReorder<Bytes> reorder;
  mpegps::DecPSPackage demux;
  Checker checker;
  std::optional<uint16_t> last;

  Chain() { demux.SetEsHandler(&checker); }

  void Feed(uint16_t seq, std::span<const uint8_t> payload) {
    if (last && seq != uint16_t(*last + 1)) demux.Lost();
    demux.Feed(payload);
    last = seq;
  }
  void Receive(std::span<const uint8_t> bytes, size_t piece) {
    while (!bytes.empty()) {
      const size_t k = std::min(piece, bytes.size());
      framing.Write(bytes.first(k));
      bytes = bytes.subspan(k);
      while (auto p = framing.Next()) {
        engine::util::RTPPacket rtp;
        if (rtp.Unmarshal(*p)) continue;
        // What Push or Pop hands on is always the item numbered LastSeq.
        if (auto out = reorder.Push(rtp.SequenceNumber, Bytes(rtp.Payload.begin(), rtp.Payload.end()))) {
          Feed(reorder.LastSeq(), *out);
        }
        while (auto next = reorder.Pop()) Feed(reorder.LastSeq(), *next);
      }
    }
  }
};

void AppendFramed(Bytes& s, const Bytes& rtp) { ps_fixtures::Append(s, ps_fixtures::Frame4571(rtp)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& payloads = Payloads();
  Bytes stream;
  size_t next = 0;
  uint16_t seq = 0;
  auto valid = [&](uint32_t ssrc, uint16_t s) {
    const Payload& p = payloads[next++ % payloads.size()];
    return ps_fixtures::RtpPacket(s, p.ts, ssrc, p.bytes);
  };
  size_t i = 0;
  auto byte = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
  while (i < size) {
    switch (byte() % 5) {
      case 0:
        AppendFramed(stream, valid(kSsrc, seq++));
        break;
      case 1: {
        Bytes a = valid(kSsrc, seq++);
        AppendFramed(stream, valid(kSsrc, seq++));
        AppendFramed(stream, a);
        break;
      }
      case 2: {
        const size_t want = byte();
        const size_t n = std::min(want, size - i);
        AppendFramed(stream, Bytes(data + i, data + i + n));
        i += n;
        break;
      }
      case 3: {
        const size_t want = byte() % 8;
        const size_t n = std::min(want, size - i);
        stream.insert(stream.end(), data + i, data + i + n);
        i += n;
        break;
      }
      case 4: {
        const uint8_t how = byte();
        const uint8_t low = byte();
        const uint16_t far = uint16_t(seq + (how << 8 | low));
        AppendFramed(stream, how & 1 ? valid(kSsrc ^ how, seq) : valid(kSsrc, far));
        break;
      }
    }
  }
  Chain chain;
  const size_t piece = 1 + (size ? data[0] : 0) * 7;
  chain.Receive(stream, piece);
  // The camera goes on: from its next pack on, the chain must hand on frames again.
  const size_t before = chain.checker.video;
  Bytes rest;
  while (next % payloads.size() != 0) ++next;
  for (size_t k = 0; k < payloads.size(); ++k) AppendFramed(rest, valid(kSsrc, seq++));
  chain.Receive(rest, piece);
  if (chain.checker.video < before + 2) __builtin_trap();
  return 0;
}
