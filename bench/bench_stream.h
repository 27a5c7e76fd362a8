#pragma once
// A synthetic camera for the benchmarks: H.264 access units of a chosen size (a key frame with
// in-band parameter sets every 25 frames, as cameras send them) and AAC frames, written through
// the tracks the way a publisher does.
#include "engine/track/aac.h"
#include "engine/track/h264.h"

#include <memory>
#include <vector>

namespace bench {

using namespace engine;

struct Publisher : common::IPublisher {
  common::AVTrack* audio = nullptr;
  log::Logger GetLogger() const override { return log::Logger(); }
  common::PublishSettings GetPublishSettings() const override { return {std::chrono::nanoseconds(0), std::chrono::nanoseconds(0)}; }
  std::shared_ptr<common::IStream> GetStream() const override { return nullptr; }
  common::AVTrack* GetAudioTrack() const override { return audio; }
  void Stop(util::Error) override {}
};

class Camera {
 public:
  // au_bytes: size of each video access unit; copies: how many different inter units to cycle
  // through (more than fit in the CPU caches makes every unit arrive cold, as from the network).
  explicit Camera(size_t au_bytes, size_t copies = 1);
  // Writes the next video access unit (and the audio that goes with it when with_audio). The
  // input is handed over as a shared buffer, as a publisher's pool buffer is: no copy here.
  void Next(bool with_audio = true);
  std::shared_ptr<track::H264> video;
  std::shared_ptr<track::AAC> audio;
  uint64_t frames = 0;

 private:
  std::shared_ptr<Publisher> pub_ = std::make_shared<Publisher>();
  util::BytesPool pool_;  // the publisher's pool: input arrives in pooled buffers
  util::Buffer key_;
  std::vector<util::Buffer> inter_;
  std::vector<uint8_t> adts_;
  uint32_t pts_ = 90000, apts_ = 90000;
};

}  // namespace bench
