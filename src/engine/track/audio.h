#pragma once
// Audio: the audio layer of a media track (AAC, G.711 and Opus build on it). Publishers write raw
// frames (WriteRawBytes), ADTS (AAC), FLV bodies (WriteAVCC) or RTP packets (WriteRTP).
#include "engine/codec/aac.h"
#include "engine/track/media.h"

namespace engine::track {

class Audio : public Media {
 public:
  common::TrackKind Kind() const override { return common::TrackKind::Audio; }

  uint8_t CodecID = 0;
  uint8_t Channels = 0;
  uint8_t SampleSize = 0;
  int SizeLength = 0;
  int IndexLength = 0;
  int IndexDeltaLength = 0;
  std::vector<uint8_t> AVCCHead;
  codec::AudioSpecificConfig AudioSpecificConfig;

  uint8_t GetCodec() const { return CodecID; }
  // ADTS input (AAC only; other codecs ignore it).
  virtual void WriteADTS(uint32_t pts, util::Buffer adts) { (void)pts, (void)adts; }
  // One raw audio frame (pts in 90 kHz).
  void WriteRawBytes(uint32_t pts, util::Buffer raw);
  util::Error WriteAVCC(uint32_t ts, util::BLL&& body) override;
  void Flush() override;
  void Attach() override;
  void Detach() override;
  void Narrow() override { AddIDR(); }
  void CompleteAVCC(AVFrame& frame) override;
  void CompleteRTP(AVFrame& frame) override;
  std::string MarshalJSON() const override;

 protected:
  // Cuts the frame's first raw unit into packets of at most max bytes, each behind prefix.
  void PacketizeUnits(AVFrame& frame, size_t max, std::span<const uint8_t> prefix);
};

}  // namespace engine::track
