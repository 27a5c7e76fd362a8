/*
 * Provides the two sides that the publisher tests compare. Reference feeds RTP payloads to a bare
 * demuxer in the order given, skipping packets that do not decode. RecordingPublisher notes each
 * callback under a mutex and then passes it on to PSPublisher, and its getters read under the same
 * lock.
 */
#include "ps_test_util.h"

#include "engine/track/video.h"
#include "engine/util/rtp_packet.h"
#include "plugins/ps/mpegps/dec_ps_package.h"

namespace pstest {

ps_fixtures::EsRecorder Reference(const std::vector<Bytes>& rtp) {
  ps_fixtures::EsRecorder rec;
  plugins::ps::mpegps::DecPSPackage demux;
  demux.SetEsHandler(&rec);
  for (const auto& b : rtp) {
    engine::util::RTPPacket p;
    if (!p.Unmarshal(b)) demux.Feed(p.Payload);
  }
  return rec;
}

void RecordingPublisher::ReceiveAudio(uint8_t type, std::span<const uint8_t> frame, uint32_t pts, uint32_t dts) {
  {
    // The inner block ends the lock before the base class runs, so the publisher's own work is not
    // done under mu_.
    std::lock_guard lk(mu_);
    rec_.ReceiveAudio(type, frame, pts, dts);
  }
  PSPublisher::ReceiveAudio(type, frame, pts, dts);
}

void RecordingPublisher::ReceivePSM(std::span<const uint8_t> psm, bool has_audio, bool has_video) {
  {
    std::lock_guard lk(mu_);
    rec_.ReceivePSM(psm, has_audio, has_video);
  }
  PSPublisher::ReceivePSM(psm, has_audio, has_video);
}

void RecordingPublisher::ReceiveVideo(uint8_t type, std::span<const uint8_t> frame, uint32_t pts, uint32_t dts) {
  {
    std::lock_guard lk(mu_);
    rec_.ReceiveVideo(type, frame, pts, dts);
    // Noted before the base call, so it shows the flag before this frame can change it.
    states_.emplace_back(Drops(), VideoTrack && VideoTrack->lostFlag);
  }
  PSPublisher::ReceiveVideo(type, frame, pts, dts);
}

ps_fixtures::EsRecorder RecordingPublisher::Recorded() const {
  std::lock_guard lk(mu_);
  return rec_;
}

size_t RecordingPublisher::VideoFrames() const {
  std::lock_guard lk(mu_);
  return rec_.video.size();
}

std::vector<std::pair<uint64_t, bool>> RecordingPublisher::VideoStates() const {
  std::lock_guard lk(mu_);
  return states_;
}

size_t RecordingPublisher::AudioFrames() const {
  std::lock_guard lk(mu_);
  return rec_.audio.size();
}

}  // namespace pstest
