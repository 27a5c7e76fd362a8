#pragma once
// Video: the video layer of a media track (H.264, H.265 and AV1 build on it). Publishers write
// Annex B access units (WriteAnnexB), single NAL units (WriteNalu), FLV bodies (WriteAVCC) or RTP
// packets (WriteRTP); the track announces itself to its stream at the first key frame that has a
// sequence header.
#include "engine/codec/h264.h"
#include "engine/track/media.h"
#include "engine/util/dts_estimator.h"

namespace engine::track {

class Video : public Media {
 public:
  common::TrackKind Kind() const override { return common::TrackKind::Video; }

  uint8_t CodecID = 0;
  // Frames from the last key frame to the one before it; read by summaries on other tasks.
  std::atomic<int> GOP{0};
  int nalulenSize = 4;
  bool dcChanged = false;
  util::DTSEstimator dtsEst;
  bool lostFlag = false;
  std::vector<uint8_t> SPS, PPS;

  uint8_t GetCodec() const { return CodecID; }
  // Size and profile from the SPS (safe from any task).
  codec::SPSInfo GetSPSInfo() const;
  // The current parameter sets (safe from any task).
  std::shared_ptr<const common::ParamaterSets> GetParamaterSets() const;

  // One access unit in Annex B form; dts 0 derives DTS from PTS.
  void WriteAnnexB(uint32_t pts, uint32_t dts, util::Buffer frame);
  // One NAL unit without start code.
  void WriteNalu(uint32_t pts, uint32_t dts, util::Buffer nalu);
  void SetLostFlag() { lostFlag = true; }

  util::Error WriteAVCC(uint32_t ts, util::BLL&& body) override;
  util::Error WriteSequenceHead(util::Buffer header) override;
  void Flush() override;
  void Attach() override;
  void Detach() override;
  void CompleteAVCC(AVFrame& frame) override;
  void generateTimestamp(uint32_t pts) override;
  util::Error writeAVCCFrame(uint32_t ts, util::BLLReader& r, util::BLL& body) override;
  std::string MarshalJSON() const override;

 protected:
  // Replaces parameter set i (copied) and publishes a new snapshot when it changed.
  void SetParamaterSet(size_t i, std::span<const uint8_t> bytes);
  // The parameter sets changed since the sequence header was last built from them (cameras
  // repeat the same sets before every key frame; rebuilding is then skipped).
  bool sets_changed_ = true;
  // The stored sequence header arrived again: counted as new without being rebuilt.
  void RepeatSequenceHead() {
    SequenceHeadSeq.fetch_add(1, std::memory_order_acq_rel);
    dcChanged = true;
  }
  void SetSPSInfo(const codec::SPSInfo& info);
  // RTP packets of the parameter sets in front of a key frame's packets, unless the frame
  // brought them itself.
  void insertDCRtp();
  // Appends a unit to the current frame: a shell over slice (or a pooled copy of reused bytes).
  void AppendUnit(const util::Buffer& slice);
  // Appends bytes to the frame's last unit; false when the frame has none.
  bool AppendToLastUnit(const util::Buffer& slice);
 private:
  common::ParamaterSets sets_;
  mutable std::mutex info_mu_;
  codec::SPSInfo info_;
  std::shared_ptr<const common::ParamaterSets> sets_snapshot_;
};

}  // namespace engine::track
