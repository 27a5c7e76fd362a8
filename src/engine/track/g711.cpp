/*
 * Feeds G.711 audio into a track from two inputs and packetizes it for RTP. FLV bodies enter
 * through WriteAVCC, which strips the tag byte, queues the rest as one unit and lets Audio finish
 * the frame. RTP packets enter through WriteRTPFrame, where each packet becomes a frame of its
 * own.
 */
#include "engine/track/g711.h"

#include "engine/codec/codec.h"

namespace engine::track {

using log::Uint;

G711::G711(std::shared_ptr<common::IPublisher> publisher, bool alaw, const std::vector<Stuff>& extra) {
  CodecID = alaw ? codec::CodecID_PCMA : codec::CodecID_PCMU;
  Channels = 1;
  SampleSize = 8;
  // Tag byte with the codec id in the high four bits: id 7 gives 7 * 16 + 2 = 0x72.
  AVCCHead = {uint8_t(CodecID * 16 + 2)};
  SetStuff(std::string(alaw ? "pcma" : "pcmu"), uint8_t(alaw ? 8 : 0), uint32_t(8000), extra, publisher);
  if (!Current()) Init(kInitialRingSize);
}

std::shared_ptr<G711> NewG711(std::shared_ptr<common::IPublisher> publisher, bool alaw,
                              const std::vector<Stuff>& extra) {
  return std::make_shared<G711>(std::move(publisher), alaw, extra);
}

util::Error G711::WriteAVCC(uint32_t ts, util::BLL&& body) {
  // One tag byte and at least one sample are required.
  if (body.ByteLength < 2) {
    Logger.Error("AVCC data too short", {Uint("len", body.ByteLength)});
    return util::ErrShortWrite;
  }
  for (auto& b : body.MutableBuffers()) {
    if (b.Reuse()) b = GetFromPool(b);
  }
  AVFrame& f = CurrentFrame();
  auto r = body.NewReader();
  r.Skip(1);
  util::BLL& unit = f.AUList.PushNew();
  size_t n = r.WriteNTo(body.ByteLength - 1, unit);
  f.AUList.Grow(n);
  return Audio::WriteAVCC(ts, std::move(body));
}

void G711::WriteRTPFrame(RTPItem* item) {
  // Read first, because TakeRTP empties and recycles the item.
  const uint32_t ts = item->Value.Packet.Timestamp;
  RTPFrame& pkt = TakeRTP(item);
  util::Buffer payload = PayloadOf(pkt);
  AVFrame& f = CurrentFrame();
  // From 8 kHz to 90 kHz ticks: 160 samples (20 ms) become 1800. The product needs 64 bits.
  f.PTS = f.DTS = int64_t(uint64_t(ts) * 90000 / 8000);
  util::BLL& unit = f.AUList.PushNew();
  // The length is taken before the payload is moved away.
  f.AUList.Grow(payload.Len());
  unit.Push(std::move(payload));
  Flush();
}

void G711::CompleteRTP(AVFrame& f) {
  if (f.AUList.ByteLength <= 1400) return Audio::CompleteRTP(f);
  PacketizeUnits(f, 1400, {});
}

}  // namespace engine::track
