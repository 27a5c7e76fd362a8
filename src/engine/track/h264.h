#pragma once
// H264: the H.264 video track (Annex B, FLV and RTP per RFC 6184 in; FLV and RTP views out).
#include "engine/track/video.h"

namespace engine::track {

class H264 : public Video {
 public:
  explicit H264(std::shared_ptr<common::IPublisher> publisher = nullptr, const std::vector<Stuff>& extra = {});

  void WriteSliceBytes(util::Buffer slice) override;
  util::Error WriteSequenceHead(util::Buffer header) override;
  void WriteRTPFrame(RTPItem* item) override;
  void CompleteRTP(AVFrame& frame) override;
  util::Buffer GetNALU_SEI() override;

 private:
  void FlushRTPFrame();
  util::Buffer fu_;  // SPS/PPS being reassembled from FU-A fragments
  bool fu_open_ = false;
};

std::shared_ptr<H264> NewH264(std::shared_ptr<common::IPublisher> publisher, const std::vector<Stuff>& extra = {});

}  // namespace engine::track
