#pragma once
// AV1 helpers: OBU headers (AV1 bitstream 5.3), the sequence header (5.5), the codec
// configuration record (AV1 ISOBMFF binding 2.3) and the RTP payload format (AOM AV1 RTP 4.3):
// a packetiser that writes aggregation headers and length fields around views of the OBUs, and
// a depacketiser that hands back OBU elements as views of the packets.
#include "engine/util/bll.h"
#include "engine/util/error.h"

#include <cstdint>
#include <span>
#include <vector>

namespace engine::codec {

struct OBUType {
  static constexpr uint8_t SequenceHeader = 1, TemporalDelimiter = 2, FrameHeader = 3, TileGroup = 4, Metadata = 5,
                           Frame = 6, RedundantFrameHeader = 7, TileList = 8, Padding = 15;
};

struct OBU {
  uint8_t Type = 0;
  bool HasSize = false;
  std::span<const uint8_t> Header;   // 1 byte, 2 with the extension byte (size field not included)
  std::span<const uint8_t> Payload;
  size_t Total = 0;                  // bytes taken from the input
};
// The OBU at the start of b; without a size field it runs to the end of b.
util::Result<OBU> ParseOBU(std::span<const uint8_t> b);

// Unsigned LEB128 (AV1 4.10.5): writes v into out (up to 8 bytes) and returns the length.
size_t PutLEB128(uint64_t v, uint8_t* out);
struct Leb128Value {
  uint64_t value = 0;
  size_t len = 0;
};
util::Result<Leb128Value> ReadLEB128(std::span<const uint8_t> b);

struct AV1SequenceHeader {
  uint8_t SeqProfile = 0;
  uint8_t StillPicture = 0;
  uint8_t ReducedStillPictureHeader = 0;
  uint8_t SeqLevelIdx0 = 0;
  uint8_t SeqTier0 = 0;
  uint32_t MaxFrameWidth = 0;
  uint32_t MaxFrameHeight = 0;
};
// Parses a sequence header OBU payload up to the maximum frame size.
util::Error ParseAV1SequenceHeader(std::span<const uint8_t> payload, AV1SequenceHeader& out);

struct AV1CodecConfigurationRecord {
  uint8_t Marker = 1;
  uint8_t Version = 1;
  uint8_t SeqProfile = 0;
  uint8_t SeqLevelIdx0 = 0;
  uint8_t SeqTier0 = 0;
  uint8_t HighBitdepth = 0;
  uint8_t TwelveBit = 0;
  uint8_t MonoChrome = 0;
  uint8_t ChromaSubsamplingX = 1;
  uint8_t ChromaSubsamplingY = 1;
  uint8_t ChromaSamplePosition = 0;
  uint8_t InitialPresentationDelayPresent = 0;
  uint8_t InitialPresentationDelayMinusOne = 0;
  std::vector<uint8_t> ConfigOBUs;

  util::Error Unmarshal(std::span<const uint8_t> b);
  std::vector<uint8_t> Marshal() const;
};

// Where the packetiser writes: Begin starts a packet with its aggregation header, Bytes appends
// a few bytes the sink must keep (length fields, rewritten OBU headers), View appends bytes that
// stay valid (the OBU payloads), End closes the packet; with continues set the sink sets Y (0x40)
// in that packet's aggregation header (its last element goes on in the next packet).
class AV1PacketSink {
 public:
  virtual ~AV1PacketSink() = default;
  virtual void Begin(uint8_t aggregation_header) = 0;
  virtual void Bytes(std::span<const uint8_t> b) = 0;
  virtual void View(std::span<const uint8_t> b) = 0;
  virtual void End(bool continues) = 0;
};

class AV1Packetizer {
 public:
  size_t MTU = 1400;  // payload bytes per packet
  // Packetises the OBUs of one temporal unit (low-overhead form, with or without size fields).
  // Temporal delimiters, tile lists and padding are not sent; the first packet carries N when the
  // unit starts a coded video sequence (it has a sequence header).
  util::Error Packetize(std::span<const std::span<const uint8_t>> obus, AV1PacketSink& sink) const;
};

class AV1Depacketizer {
 public:
  // Takes one RTP payload; calls out(element) for each OBU element completed by it, the element
  // being the OBU without size field as views of the payload buffers. A fragment whose start was
  // lost is dropped.
  template <class Out>
  util::Error Feed(const util::Buffer& payload, Out&& out);
  // Forgets a pending fragment (after packet loss).
  void Reset() {
    pending_.Clear();
    open_ = false;
  }
  // The aggregation header of the last payload had N set (a new coded video sequence).
  bool NewSequence() const { return new_sequence_; }

 private:
  util::BLL pending_;
  bool open_ = false;
  bool new_sequence_ = false;
};

template <class Out>
util::Error AV1Depacketizer::Feed(const util::Buffer& payload, Out&& out) {
  if (payload.Len() < 2) return util::Error("av1 rtp payload too short");
  uint8_t agg = payload[0];
  bool z = agg & 0x80, y = agg & 0x40;
  int w = (agg >> 4) & 3;
  new_sequence_ = agg & 0x08;
  size_t off = 1;
  const size_t len = payload.Len();
  for (int idx = 1; off < len; ++idx) {
    if (w != 0 && idx > w) return util::Error("av1 rtp: more elements than W");
    size_t elen;
    if (w == 0 || idx < w) {
      auto l = ReadLEB128(payload.Bytes().subspan(off));
      if (!l) return l.error();
      off += l->len;
      if (l->value > len - off) return util::Error("av1 rtp: element length past payload");
      elen = size_t(l->value);
    } else {
      elen = len - off;
    }
    util::Buffer piece = payload.SubBuf(off, elen);
    off += elen;
    bool last = off >= len;
    if (idx == 1 && z) {
      if (open_) pending_.Push(std::move(piece));
    } else {
      pending_.Clear();
      pending_.Push(std::move(piece));
      open_ = true;
    }
    if (last && y) break;  // continues in the next packet
    if (open_ && pending_.ByteLength > 0) out(pending_);
    pending_.Clear();
    open_ = false;
  }
  return {};
}

}  // namespace engine::codec
