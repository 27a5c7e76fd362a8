#pragma once
// Shared pieces of the PS plugin tests: RTP packets of the ffmpeg clips, the frames a plain
// demuxer hands on for them (what the publisher must see after transport and reordering), and a
// publisher that records what its demuxer hands it.
#include "plugins/ps/es_recorder.h"
#include "tools/media/media_clip.h"
#include "tools/media/ps_packer.h"
#include "tools/media/rtp_device.h"
#include "plugins/ps/ps_publisher.h"

#include <mutex>
#include <vector>

namespace pstest {

using ps_fixtures::Bytes;

using ps_fixtures::ClipPackets;
using ps_fixtures::kRtpPayload;

// What a demuxer fed the packets' payloads in order hands on.
ps_fixtures::EsRecorder Reference(const std::vector<Bytes>& rtp);

class RecordingPublisher : public plugins::ps::PSPublisher {
 public:
  using PSPublisher::PSPublisher;
  void ReceiveAudio(uint8_t type, std::span<const uint8_t> frame, uint32_t pts, uint32_t dts) override;
  void ReceivePSM(std::span<const uint8_t> psm, bool has_audio, bool has_video) override;
  void ReceiveVideo(uint8_t type, std::span<const uint8_t> frame, uint32_t pts, uint32_t dts) override;
  ps_fixtures::EsRecorder Recorded() const;
  size_t VideoFrames() const;
  size_t AudioFrames() const;
  // Per video frame handed on: the drops so far and whether the track waited for a key frame.
  std::vector<std::pair<uint64_t, bool>> VideoStates() const;

 private:
  mutable std::mutex mu_;
  ps_fixtures::EsRecorder rec_;
  std::vector<std::pair<uint64_t, bool>> states_;
};

}  // namespace pstest
