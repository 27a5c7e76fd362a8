#pragma once
// Shared by the fuzz targets: tracks that live across inputs (so state carries over, as with a
// real publisher) and a publisher that only records being stopped.
#include "engine/track/aac.h"
#include "engine/track/g711.h"
#include "engine/track/opus.h"
#include "engine/track/av1.h"
#include "engine/track/h264.h"
#include "engine/track/h265.h"

#include <memory>

namespace fuzz {

using namespace engine;

struct Publisher : common::IPublisher {
  log::Logger GetLogger() const override { return log::Logger(); }
  common::PublishSettings GetPublishSettings() const override { return {std::chrono::seconds(1), {}}; }
  std::shared_ptr<common::IStream> GetStream() const override { return nullptr; }
  common::AVTrack* GetAudioTrack() const override { return nullptr; }
  void Stop(util::Error) override {}
};

// Fresh tracks for each input (an input is a whole session: several packets or bodies), so
// leaks show up per input and nothing carries over between inputs.
// Tracks are made on first use (a ring of 256 frames is not free).
struct Tracks {
  std::shared_ptr<Publisher> pub = std::make_shared<Publisher>();
  std::shared_ptr<track::H264> h264_;
  std::shared_ptr<track::H265> h265_;
  std::shared_ptr<track::AV1> av1_;
  std::shared_ptr<track::AAC> aac_;
  std::shared_ptr<track::G711> g711_;
  std::shared_ptr<track::Opus> opus_;
  track::H264* h264() { return (h264_ ? h264_ : h264_ = track::NewH264(pub)).get(); }
  track::H265* h265() { return (h265_ ? h265_ : h265_ = track::NewH265(pub)).get(); }
  track::AV1* av1() { return (av1_ ? av1_ : av1_ = track::NewAV1(pub)).get(); }
  track::AAC* aac() { return (aac_ ? aac_ : aac_ = track::NewAAC(pub)).get(); }
  track::G711* g711() { return (g711_ ? g711_ : g711_ = track::NewG711(pub, true)).get(); }
  track::Opus* opus() { return (opus_ ? opus_ : opus_ = track::NewOpus(pub)).get(); }
  common::AVTrack* Pick(uint8_t sel) {
    switch (sel % 6) {
      case 0: return h264();
      case 1: return h265();
      case 2: return av1();
      case 3: return aac();
      case 4: return g711();
      default: return opus();
    }
  }
};

// Splits an input into chunks: a 2-byte big-endian length (modulo 4096) then that many bytes
// (the last chunk takes what is left).
template <class F>
void ForEachChunk(std::span<const uint8_t> in, F&& f) {
  while (in.size() >= 2) {
    size_t len = (size_t(in[0]) << 8 | in[1]) % 4096;
    in = in.subspan(2);
    len = std::min(len, in.size());
    f(in.first(len));
    in = in.subspan(len);
  }
}

}  // namespace fuzz
