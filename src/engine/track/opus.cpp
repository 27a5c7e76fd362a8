/*
 * Takes Opus in from RTP alone, one packet making one unit and one flushed frame, and cuts frames
 * too large for a packet when the RTP form is built. FLV input is refused with an error.
 */
#include "engine/track/opus.h"

#include "engine/codec/codec.h"

namespace engine::track {

Opus::Opus(std::shared_ptr<common::IPublisher> publisher, const std::vector<Stuff>& extra) {
  CodecID = codec::CodecID_OPUS;
  Channels = 2;
  SampleSize = 16;
  AVCCHead = {0xc2};
  SetStuff(std::string("opus"), uint8_t(111), uint32_t(48000), extra, publisher);
  if (!Current()) Init(kInitialRingSize);
}

std::shared_ptr<Opus> NewOpus(std::shared_ptr<common::IPublisher> publisher, const std::vector<Stuff>& extra) {
  return std::make_shared<Opus>(std::move(publisher), extra);
}

util::Error Opus::WriteAVCC(uint32_t, util::BLL&&) { return util::Error("opus not support WriteAVCC"); }

void Opus::WriteRTPFrame(RTPItem* item) {
  // Read before TakeRTP, which recycles the item.
  const uint32_t ts = item->Value.Packet.Timestamp;
  RTPFrame& pkt = TakeRTP(item);
  util::Buffer payload = PayloadOf(pkt);
  AVFrame& f = CurrentFrame();
  // Widened to 64 bits because the product overflows 32; 960 ticks at 48 kHz (20 ms) become 1800
  // at 90 kHz.
  f.PTS = f.DTS = int64_t(uint64_t(ts) * 90000 / 48000);
  util::BLL& unit = f.AUList.PushNew();
  // The length is taken before the move below empties payload.
  f.AUList.Grow(payload.Len());
  unit.Push(std::move(payload));
  Flush();
}

void Opus::CompleteRTP(AVFrame& f) {
  if (f.AUList.ByteLength <= 1400) return Audio::CompleteRTP(f);
  PacketizeUnits(f, 1400, {});
}

}  // namespace engine::track
