#pragma once
#include "engine/track/audio.h"

namespace engine::track {

// Opus audio at 48 kHz; RTP only (no FLV input).
class Opus : public Audio {
 public:
  explicit Opus(std::shared_ptr<common::IPublisher> publisher = nullptr, const std::vector<Stuff>& extra = {});
  util::Error WriteAVCC(uint32_t ts, util::BLL&& body) override;
  void WriteRTPFrame(RTPItem* item) override;
  void CompleteRTP(AVFrame& frame) override;
};

std::shared_ptr<Opus> NewOpus(std::shared_ptr<common::IPublisher> publisher, const std::vector<Stuff>& extra = {});

}  // namespace engine::track
