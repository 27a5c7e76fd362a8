#pragma once
// AAC: the AAC audio track (ADTS, FLV and RTP per RFC 3640 AAC-hbr in; FLV, ADTS and RTP out).
#include "engine/track/audio.h"

namespace engine::track {

class AAC : public Audio {
 public:
  explicit AAC(std::shared_ptr<common::IPublisher> publisher = nullptr, const std::vector<Stuff>& extra = {});

  void WriteADTS(uint32_t pts, util::Buffer adts) override;
  util::Error WriteSequenceHead(util::Buffer header) override;
  util::Error WriteAVCC(uint32_t ts, util::BLL&& body) override;
  void WriteRTPFrame(RTPItem* item) override;
  void CompleteRTP(AVFrame& frame) override;

 private:
  util::Buffer fragment_;  // an AU spread over several packets
  size_t fragment_size_ = 0;
  bool fragmenting_ = false;
};

std::shared_ptr<AAC> NewAAC(std::shared_ptr<common::IPublisher> publisher, const std::vector<Stuff>& extra = {});

}  // namespace engine::track
