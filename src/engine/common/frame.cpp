/*
 * Measures, serialises and recycles the packets and frames of the ring. A packet's payload is
 * either a view into its received bytes or a prefix plus slices, and the methods here handle both.
 * A frame takes an FLV body or another frame's units, is read out as Annex B, and is then reset
 * together with the arena behind its small allocations.
 */
#include "engine/common/frame.h"

#include <cstring>

namespace engine::common {

size_t RTPFrame::PayloadLen() const {
  if (!Built()) return Packet.Payload.size();
  size_t n = PrefixLen;
  for (auto s : Slices) n += s.size();
  return n;
}

uint8_t RTPFrame::FirstByte() const {
  if (!Built()) return Packet.Payload.empty() ? 0 : Packet.Payload[0];
  if (PrefixLen) return Prefix[0];
  for (auto s : Slices) {
    if (!s.empty()) return s[0];
  }
  return 0;
}

util::Error RTPFrame::Unmarshal(util::Buffer raw) {
  // Raw is set first because the parsed payload views it. Clearing prefix and slices makes Built()
  // false.
  Raw = std::move(raw);
  PrefixLen = 0;
  Slices.clear();
  return Packet.Unmarshal(Raw.Bytes());
}

util::Buffer RTPFrame::Marshal() const {
  util::RTPPacket header = Packet;
  header.Payload = {};
  size_t hl = header.HeaderSize();
  size_t pl = PayloadLen();
  util::Buffer out = util::Buffer::Make(hl + pl + Packet.PaddingSize);
  header.MarshalHeaderTo({out.data(), hl});
  size_t off = hl;
  ForEachPayload([&](std::span<const uint8_t> s) {
    if (!s.empty()) std::memcpy(out.data() + off, s.data(), s.size());
    off += s.size();
  });
  // RTP keeps the padding length in the last byte: a PaddingSize of 4 writes 4 at off + 3.
  if (Packet.PaddingSize) out.data()[off + Packet.PaddingSize - 1] = Packet.PaddingSize;
  return out;
}

RTPFrame RTPFrame::Clone() const {
  RTPFrame out;
  // Going through bytes turns a built packet into a received one, its payload in its own Raw.
  out.Unmarshal(Marshal());
  return out;
}

void RTPFrame::Clear() {
  // Field by field: the CSRC list stays as it is (CSRCCount says how much of it counts).
  Packet.Padding = Packet.Extension = Packet.Marker = false;
  Packet.CSRCCount = 0;
  Packet.ExtensionProfile = 0;
  Packet.ExtensionData = {};
  Packet.Payload = {};
  Packet.PaddingSize = 0;
  Packet.SequenceNumber = 0;
  Packet.Timestamp = 0;
  if (Raw.Owned() || !Raw.Empty()) Raw = util::Buffer();
  PrefixLen = 0;
  Slices.clear();
}

std::vector<std::vector<uint8_t>> ParamaterSets::GetAnnexB() const {
  std::vector<std::vector<uint8_t>> out;
  for (auto& s : Sets) {
    std::vector<uint8_t> b = {0, 0, 0, 1};
    b.insert(b.end(), s.begin(), s.end());
    out.push_back(std::move(b));
  }
  return out;
}

util::Result<size_t> ParamaterSets::WriteAnnexBTo(util::Writer& w) const {
  static constexpr uint8_t kStart[4] = {0, 0, 0, 1};
  size_t n = 0;
  for (auto& s : Sets) {
    if (auto err = w.Write(kStart)) return err;
    n += 4;
    if (auto err = w.Write(s)) return err;
    n += s.size();
  }
  return n;
}

// With 60 of 64 bytes used, a request for 5 moves on to the next chunk. Adding chunks does not
// move earlier bytes, so spans stay valid until Reset or Release. Recycled bytes are not zeroed.
std::span<uint8_t> FrameArena::Alloc(size_t n) {
  while (chunk_ < chunks_.size()) {
    Chunk& c = chunks_[chunk_];
    if (c.size - used_ >= n) {
      std::span<uint8_t> out(c.p.get() + used_, n);
      used_ += n;
      return out;
    }
    ++chunk_;
    used_ = 0;
  }
  size_t size = n > kChunk ? n : kChunk;
  chunks_.push_back(Chunk{std::make_unique<uint8_t[]>(size), size});
  chunk_ = chunks_.size() - 1;
  used_ = n;
  return {chunks_.back().p.get(), n};
}

void AVFrame::Reset() {
  RTP.Clear();
  AVCC.Clear();
  AUList.Clear();
  ADTS = util::Buffer();
  ParamSets.reset();
  // Rewound after the views are cleared, as the next Alloc hands out the same bytes again.
  arena_.Reset();
  Timestamp = Duration(0);
  IFrame = false;
  BytesIn = 0;
  DeltaTime = 0;
}

void AVFrame::Drop() {
  Reset();
  RTP.Release();
  AUList.Release();
  arena_.Release();
}

void AVFrame::WriteAVCC(uint32_t ts, util::BLL&& chain) {
  Timestamp = std::chrono::milliseconds(ts == 0 ? 1 : ts);
  // Adds up over calls, as AVCC does, until Reset.
  BytesIn += int64_t(chain.ByteLength);
  for (auto& b : chain.MutableBuffers()) AVCC.Push(std::move(b));
  chain.Clear();
}

void AVFrame::Assign(const AVFrame& src) {
  IFrame = src.IFrame;
  PTS = src.PTS;
  DTS = src.DTS;
  Timestamp = src.Timestamp;
  BytesIn = src.BytesIn;
  DeltaTime = src.DeltaTime;
  ParamSets = src.ParamSets;
  // src must be another frame, or its units would be gone before the loop.
  AUList.Clear();
  for (auto& unit : src.AUList) {
    util::BLL& dst = AUList.PushNew();
    for (auto& b : unit) dst.Push(b);
    AUList.Grow(unit.ByteLength);
  }
}

util::Result<size_t> AVFrame::WriteAnnexBTo(util::Writer& w) const {
  size_t n = 0;
  util::Error err;
  ForEachAnnexB([&](std::span<const uint8_t> s) {
    // The walk cannot be stopped, so after an error the remaining pieces are skipped; those
    // already written stay written.
    if (err) return;
    err = w.Write(s);
    if (!err) n += s.size();
  });
  if (err) return err;
  return n;
}

}  // namespace engine::common
