/*
 * Converts AV1 between enhanced FLV, RTP and a list of OBUs on the current frame. FLV bodies are
 * cut into OBUs by writeAVCCFrame; RTP payloads pass through the depacketizer into AppendOBU,
 * which restores size fields, and the marker bit ends the frame. Both inputs meet in
 * WriteSequenceHead, since AppendOBU builds an FLV head from an in-band sequence header. For
 * output, CompleteAVCC puts an FLV head before the OBUs and CompleteRTP runs the packetizer into a
 * FrameSink.
 */
#include "engine/track/av1.h"

#include "engine/codec/codec.h"

#include <cstring>

namespace engine::track {

using codec::OBUType;

AV1::AV1(std::shared_ptr<common::IPublisher> publisher, const std::vector<Stuff>& extra) {
  CodecID = codec::CodecID_AV1;
  nalulenSize = 0;
  SetStuff(std::string("av1"), uint8_t(96), uint32_t(90000), extra, publisher);
  if (!Current()) Init(kInitialRingSize);
}

std::shared_ptr<AV1> NewAV1(std::shared_ptr<common::IPublisher> publisher, const std::vector<Stuff>& extra) {
  return std::make_shared<AV1>(std::move(publisher), extra);
}

util::Error AV1::WriteSequenceHead(util::Buffer header) {
  if (header.Len() < 5) return codec::ErrNotEnoughLen;
  codec::AV1CodecConfigurationRecord rec;
  // The first five bytes are the FLV format byte and the FourCC; the record starts behind them.
  if (auto err = rec.Unmarshal(header.Bytes().subspan(5))) {
    Logger.Error("AV1 codec configuration record", {log::Err(err)});
    return err;
  }
  Config = rec;
  // This span looks into Config, so Config must not be changed while the loop runs.
  std::span<const uint8_t> obus = Config.ConfigOBUs;
  while (!obus.empty()) {
    auto o = codec::ParseOBU(obus);
    if (!o) break;
    if (o->Type == OBUType::SequenceHeader) {
      codec::AV1SequenceHeader sh;
      if (!codec::ParseAV1SequenceHeader(o->Payload, sh)) {
        SequenceHeader = sh;
        codec::SPSInfo info;
        info.ProfileIdc = sh.SeqProfile;
        info.LevelIdc = sh.SeqLevelIdx0;
        info.Width = sh.MaxFrameWidth;
        info.Height = sh.MaxFrameHeight;
        // Rounds up to whole 16-pixel blocks: a height of 1080 gives 68.
        info.MbWidth = (sh.MaxFrameWidth + 15) / 16;
        info.MbHeight = (sh.MaxFrameHeight + 15) / 16;
        SetSPSInfo(info);
      }
    }
    obus = obus.subspan(o->Total);
  }
  SetParamaterSet(0, Config.ConfigOBUs);
  uint8_t three[3] = {Config.SeqLevelIdx0, Config.SeqProfile, Config.SeqTier0};
  SetParamaterSet(1, three);
  return Video::WriteSequenceHead(std::move(header));
}

util::Error AV1::writeAVCCFrame(uint32_t ts, util::BLLReader& r, util::BLL& body) {
  (void)body;
  AVFrame& f = CurrentFrame();
  f.PTS = f.DTS = int64_t(ts) * 90;
  while (r.CanRead()) {
    // This copy of the reader marks where the OBU starts, so that the unit can include its header.
    // For 0x0a 0x0b the type is 1 and the size 11, so total is 1 + 1 + 11 = 13.
    util::BLLReader start = r;
    auto h = r.ReadByte();
    if (!h) break;
    uint8_t type = (*h >> 3) & 0x0f;
    if (*h & 0x04) r.Skip(1);
    size_t total;
    if (*h & 0x02) {
      auto size = r.LEB128Unmarshal();
      if (!size) return size.error();
      if (size->value > r.Remaining()) return util::Error("av1 obu size past body");
      r.Skip(size_t(size->value));
      total = start.Remaining() - r.Remaining();
    } else {
      // An OBU without a size field runs to the end of the body.
      total = start.Remaining();
      r.Skip(r.Remaining());
    }
    if (type == OBUType::SequenceHeader) f.IFrame = true;
    if (type == OBUType::TemporalDelimiter || type == OBUType::Padding) continue;
    util::BLL& unit = f.AUList.PushNew();
    start.WriteNTo(total, unit);
    f.AUList.Grow(total);
  }
  return {};
}

// Adds one RTP element to the current frame in sized form. With a one-byte header, a payload of
// 200 bytes becomes the header with bit 0x02 set, then 0xc8 0x01, then the payload: 203 bytes.
void AV1::AppendOBU(const util::BLL& element) {
  if (element.ByteLength < 1) return;
  uint8_t h0 = *element.GetByte(0);
  size_t hl = (h0 & 0x04) ? 2 : 1;
  if (element.ByteLength < hl) return;
  uint8_t type = (h0 >> 3) & 0x0f;
  if (type == OBUType::TemporalDelimiter || type == OBUType::TileList || type == OBUType::Padding) return;
  size_t payload = element.ByteLength - hl;
  if (type == OBUType::SequenceHeader) {
    tu_key_ = true;
    // A sequence header in band: the FLV decoder configuration is made from it, so that an RTP
    // publisher's track can announce itself like an FLV one.
    std::vector<uint8_t> seq(hl + 8 + payload);
    seq[0] = uint8_t(h0 | 0x02);
    if (hl == 2) seq[1] = *element.GetByte(1);
    size_t n = codec::PutLEB128(payload, seq.data() + hl);
    auto r = element.NewReader();
    r.Skip(hl);
    for (size_t i = 0; i < payload; ++i) seq[hl + n + i] = *r.ReadByte();
    seq.resize(hl + n + payload);
    // Streams repeat their sequence header, so a configuration is made only when the bytes differ
    // from the one in use.
    if (seq != Config.ConfigOBUs) {
      auto o = codec::ParseOBU(seq);
      codec::AV1SequenceHeader sh;
      if (o && !codec::ParseAV1SequenceHeader(o->Payload, sh)) {
        codec::AV1CodecConfigurationRecord rec;
        rec.SeqProfile = sh.SeqProfile;
        rec.SeqLevelIdx0 = sh.SeqLevelIdx0;
        rec.SeqTier0 = sh.SeqTier0;
        rec.ConfigOBUs = seq;
        // The same five-byte head as in FLV input, which WriteSequenceHead skips before it parses
        // the record.
        std::vector<uint8_t> head = {0x90, 'a', 'v', '0', '1'};
        auto body = rec.Marshal();
        head.insert(head.end(), body.begin(), body.end());
        WriteSequenceHead(util::Buffer::CopyOf(head));
      }
    }
  }
  util::Buffer head = BytesPool.Get(hl + 8);
  head.data()[0] = uint8_t(h0 | 0x02);
  if (hl == 2) head.data()[1] = *element.GetByte(1);
  size_t n = codec::PutLEB128(payload, head.data() + hl);
  // Cuts the eight bytes reserved for the size down to the n that LEB128 used.
  head.Relloc(hl + n);
  AVFrame& f = CurrentFrame();
  util::BLL& unit = f.AUList.PushNew();
  unit.Push(std::move(head));
  auto r = element.NewReader();
  r.Skip(hl);
  r.WriteNTo(payload, unit);
  f.AUList.Grow(unit.ByteLength);
}

void AV1::WriteRTPFrame(RTPItem* item) {
  try {
    const uint32_t ts = item->Value.Packet.Timestamp;
    const bool marker = item->Value.Packet.Marker;
    // The 16-bit cast makes the step from 65535 to 0 count as 1. After a gap the depacketizer is
    // reset, so that pieces from both sides are not joined into one OBU.
    if (lastSeq2 != 0 && uint16_t(lastSeq - lastSeq2) != 1) {
      lostFlag = true;
      depacketizer_.Reset();
    }
    RTPFrame& pkt = TakeRTP(item);
    util::Buffer payload = PayloadOf(pkt);
    auto err = depacketizer_.Feed(payload, [this](const util::BLL& element) { AppendOBU(element); });
    if (err) Logger.Debug("av1 rtp", {log::Err(err)});
    if (depacketizer_.NewSequence()) tu_key_ = true;
    if (marker) {
      generateTimestamp(ts);
      AVFrame& f = CurrentFrame();
      // The key flag gathers over all packets of the frame, so it is applied at the marker and
      // then cleared for the next frame.
      f.IFrame = tu_key_;
      tu_key_ = false;
      if (!f.AUList.Empty()) Flush();
    }
  } catch (const std::exception& e) {
    Logger.Error("WriteRTPFrame panic", {log::Str("err", e.what())});
    if (auto pub = Publisher.lock()) pub->Stop(util::Error(e.what()));
  }
}

void AV1::CompleteAVCC(AVFrame& f) {
  auto head = f.Scratch(5);
  // The high bit marks enhanced FLV; the frame type is 1 for key and 2 for inter frames, and the
  // low 1 means coded frames.
  head[0] = f.IFrame ? 0x91 : 0xa1;
  std::copy(codec::FourCC_AV1_32.begin(), codec::FourCC_AV1_32.end(), head.begin() + 1);
  f.AVCC.Push(util::Buffer::View(head));
  for (auto& unit : f.AUList) {
    for (auto& b : unit) f.AVCC.Push(b.ViewOnly());
  }
}

namespace {
// Packets from the AV1 packetiser into a frame's RTP list.
class FrameSink : public codec::AV1PacketSink {
 public:
  FrameSink(AVFrame& f, std::function<RTPFrame&(AVFrame&)> begin, std::function<bool(AVFrame&)> end)
      : f_(f), begin_(std::move(begin)), end_(std::move(end)) {}
  // Opens a packet that the following Bytes and View calls fill and End closes. Once End has
  // failed, later calls do nothing.
  void Begin(uint8_t agg) override {
    if (!ok_) return;
    RTPFrame& r = begin_(f_);
    r.Prefix[0] = agg;
    r.PrefixLen = 1;
  }
  // Copied into the frame because the span may not outlive this call, while the slice is kept.
  void Bytes(std::span<const uint8_t> b) override {
    if (!ok_) return;
    auto copy = f_.Scratch(b.size());
    std::memcpy(copy.data(), b.data(), b.size());
    f_.RTP.back().Slices.emplace_back(copy.data(), copy.size());
  }
  // Kept without a copy, so the bytes must live as long as the frame's packets.
  void View(std::span<const uint8_t> b) override {
    if (ok_) f_.RTP.back().Slices.emplace_back(b);
  }
  void End(bool continues) override {
    if (!ok_) return;
    // Bit 0x40 says that the last element goes on in the next packet, which is known only once
    // this one is full.
    if (continues) f_.RTP.back().Prefix[0] |= 0x40;
    ok_ = end_(f_);
  }
  bool ok() const { return ok_; }

 private:
  AVFrame& f_;
  std::function<RTPFrame&(AVFrame&)> begin_;
  std::function<bool(AVFrame&)> end_;
  bool ok_ = true;
};
}  // namespace

void AV1::CompleteRTP(AVFrame& f) {
  // These spans point into the units and scratch space of f, so they are rebuilt for each frame.
  obus_.clear();
  for (auto& unit : f.AUList) {
    if (unit.Len() == 1) {
      obus_.push_back(unit.Front().Bytes());
    } else {  // a unit spread over buffers: one contiguous copy owned by the frame
      auto copy = f.Scratch(unit.ByteLength);
      unit.CopyTo(copy.data());
      obus_.emplace_back(copy.data(), copy.size());
    }
  }
  FrameSink sink(f, [this](AVFrame& fr) -> RTPFrame& { return BeginRTPPacket(fr); },
                 [this](AVFrame& fr) { return EndRTPPacket(fr); });
  if (auto err = packetizer_.Packetize(obus_, sink)) {
    Logger.Debug("av1 packetize", {log::Err(err)});
    // Packets made before the error are dropped, so the frame does not keep a partial list.
    f.RTP.Clear();
    return;
  }
  if (sink.ok()) FinishRTP(f);
}

}  // namespace engine::track
