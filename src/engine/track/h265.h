#pragma once
// H265: the H.265 video track (Annex B, enhanced FLV and RTP per RFC 7798 in; FLV and RTP out).
#include "engine/track/video.h"

namespace engine::track {

class H265 : public Video {
 public:
  explicit H265(std::shared_ptr<common::IPublisher> publisher = nullptr, const std::vector<Stuff>& extra = {});

  std::vector<uint8_t> VPS;

  void WriteSliceBytes(util::Buffer slice) override;
  util::Error WriteSequenceHead(util::Buffer header) override;
  void WriteRTPFrame(RTPItem* item) override;
  void CompleteAVCC(AVFrame& frame) override;
  void CompleteRTP(AVFrame& frame) override;
  util::Buffer GetNALU_SEI() override;
};

std::shared_ptr<H265> NewH265(std::shared_ptr<common::IPublisher> publisher, const std::vector<Stuff>& extra = {});

}  // namespace engine::track
