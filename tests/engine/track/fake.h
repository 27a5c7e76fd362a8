/*
 * Records what a track asks of its surroundings, so tests can check it without a running engine. A
 * track reaches the stream through its publisher; attached tracks, the removal count and the stop
 * reason stay readable as plain fields.
 */
#pragma once
// A stand-in stream and publisher for track tests (the real ones live in the stream registry).
#include "engine/common/track.h"
#include "engine/log/log.h"

#include <string>
#include <vector>

namespace fake {

using namespace engine;

struct Stream : common::IStream {
  std::vector<std::shared_ptr<common::Track>> added;
  int removed = 0;
  bool refuse = false;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  void AddTrack(std::shared_ptr<common::Track> t, std::function<void(util::Error)> done) override {
    // done is called before AddTrack returns in both cases, and a refused track is not recorded.
    if (refuse) return done(util::Error("Stream Is Closed"));
    added.push_back(std::move(t));
    done({});
  }
  void RemoveTrack(std::shared_ptr<common::Track>) override { ++removed; }
  log::Logger GetLogger() const override { return log::Logger().Named("stream"); }
  std::chrono::steady_clock::time_point GetStartTime() const override { return start; }
};

struct Publisher : common::IPublisher {
  std::shared_ptr<Stream> stream = std::make_shared<Stream>();
  common::PublishSettings settings{std::chrono::nanoseconds(0), std::chrono::nanoseconds(0)};
  // Not owned: the test that sets it must keep the track alive.
  common::AVTrack* audio = nullptr;
  util::Error stopped;
  log::Logger GetLogger() const override { return log::Logger().Named("publisher"); }
  common::PublishSettings GetPublishSettings() const override { return settings; }
  std::shared_ptr<common::IStream> GetStream() const override { return stream; }
  common::AVTrack* GetAudioTrack() const override { return audio; }
  void Stop(util::Error reason) override { stopped = reason; }
  common::TimeBase time_base;
  // One object per publisher, so its tracks share a single time base.
  common::TimeBase* SharedTimeBase() override { return &time_base; }
};

}  // namespace fake
