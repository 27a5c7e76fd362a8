#pragma once
#include "engine/track/audio.h"

namespace engine::track {

// G711: A-law ("pcma") or µ-law ("pcmu") audio at 8 kHz.
class G711 : public Audio {
 public:
  G711(std::shared_ptr<common::IPublisher> publisher, bool alaw, const std::vector<Stuff>& extra = {});
  util::Error WriteAVCC(uint32_t ts, util::BLL&& body) override;
  void WriteRTPFrame(RTPItem* item) override;
  void CompleteRTP(AVFrame& frame) override;
};

std::shared_ptr<G711> NewG711(std::shared_ptr<common::IPublisher> publisher, bool alaw,
                              const std::vector<Stuff>& extra = {});

}  // namespace engine::track
