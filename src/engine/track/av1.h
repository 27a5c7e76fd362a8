#pragma once
// AV1: the AV1 video track (enhanced FLV and RTP per the AOM AV1 RTP payload format in; FLV and
// RTP out). Units are OBUs in low-overhead form (with size fields).
#include "engine/codec/av1.h"
#include "engine/track/video.h"

namespace engine::track {

class AV1 : public Video {
 public:
  explicit AV1(std::shared_ptr<common::IPublisher> publisher = nullptr, const std::vector<Stuff>& extra = {});

  codec::AV1CodecConfigurationRecord Config;
  codec::AV1SequenceHeader SequenceHeader;

  util::Error WriteSequenceHead(util::Buffer header) override;
  util::Error writeAVCCFrame(uint32_t ts, util::BLLReader& r, util::BLL& body) override;
  void WriteRTPFrame(RTPItem* item) override;
  void CompleteAVCC(AVFrame& frame) override;
  void CompleteRTP(AVFrame& frame) override;

 private:
  void AppendOBU(const util::BLL& element);
  codec::AV1Packetizer packetizer_;
  codec::AV1Depacketizer depacketizer_;
  std::vector<std::span<const uint8_t>> obus_;
  bool tu_key_ = false;
};

std::shared_ptr<AV1> NewAV1(std::shared_ptr<common::IPublisher> publisher, const std::vector<Stuff>& extra = {});

}  // namespace engine::track
