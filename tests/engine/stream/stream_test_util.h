#pragma once
// Shared pieces of the stream tests: stand-in tracks, recording publishers and subscribers, the
// clip written through a publisher; and the shared test support's names they use unqualified.
#include "engine/engine.h"
#include "engine/publisher.h"
#include "engine/stream.h"
#include "engine/subscriber.h"
#include "support/coro_test.h"
#include "support/fast_timings.h"
#include "support/files.h"
#include "support/flv_clip.h"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace streamtest {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using testsupport::Clip;
using testsupport::ClipKeyIndex;
using testsupport::FastTimings;
using testsupport::FlvTag;
using testsupport::ParseFlv;
using testsupport::TempPath;
using testsupport::ToBLL;
using testsupport::coro::RunTest;
using testsupport::coro::Sleep;
using testsupport::coro::WaitUntil;

// Runs a command; its standard output.
std::string Shell(const std::string& cmd);

// A track that only takes part in the stream's bookkeeping.
class FakeMedia : public engine::track::Media {
 public:
  FakeMedia(engine::common::TrackKind kind, std::string name);
  engine::common::TrackKind Kind() const override { return kind_; }
  void Attach() override {}
  void Detach() override {}
  engine::util::Error WriteAVCC(uint32_t, engine::util::BLL&&) override { return {}; }
  // Marks a frame as written now.
  void Touch() { MarkWritten(); }

 private:
  engine::common::TrackKind kind_;
};

// Records the events it gets.
class EventLog {
 public:
  void Add(const engine::Event& e);
  std::vector<std::string> Names() const;
  size_t Count(const std::string& name) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> names_;
};

class TestPublisher : public engine::Publisher {
 public:
  void OnEvent(const engine::Event& e) override {
    events.Add(e);
    Publisher::OnEvent(e);
  }
  EventLog events;
};

// A subscriber that keeps what playback hands it.
class TestSubscriber : public engine::Subscriber {
 public:
  struct Delivery {
    char kind;  // 'v' video frame, 'a' audio frame, 'V' video RTP, 'A' audio RTP, 'F' FLV tag,
                // 'p' parameter sets, 'c' video config, 'd' audio config
    uint32_t abs = 0;  // AbsTime, RTP or FLV time stamp
    bool key = false;
    uint32_t seq = 0;  // frame sequence, RTP sequence number
    bool marker = false;
    std::vector<uint8_t> bytes;  // Annex B / ADTS / RTP packet / FLV tag
  };

  void OnEvent(const engine::Event& e) override {
    events.Add(e);
    Subscriber::OnEvent(e);
  }
  asio::awaitable<engine::util::Error> OnVideoFrame(const engine::VideoFrame& f) override;
  asio::awaitable<engine::util::Error> OnAudioFrame(const engine::AudioFrame& f) override;
  asio::awaitable<engine::util::Error> OnVideoRTP(const engine::VideoRTP& p) override;
  asio::awaitable<engine::util::Error> OnAudioRTP(const engine::AudioRTP& p) override;
  asio::awaitable<engine::util::Error> OnFLV(const engine::FLVFrame& f) override;
  asio::awaitable<engine::util::Error> OnParamaterSets(const engine::common::ParamaterSets& s) override;
  asio::awaitable<engine::util::Error> OnVideoDeConf(const engine::VideoDeConf& c) override;
  asio::awaitable<engine::util::Error> OnAudioDeConf(const engine::AudioDeConf& c) override;

  std::vector<Delivery> Deliveries() const;
  size_t Count(char kind) const;
  // While set, each delivery waits until it is cleared (a slow reader).
  std::atomic<bool> hold{false};
  // Called with each delivery as it arrives, on the reader's task: lets a test act at an exact
  // point of playback. Set it before subscribing.
  std::function<void(const Delivery&)> onDelivery;
  // Deliveries so far, including held ones.
  std::atomic<size_t> delivered{0};
  EventLog events;

 private:
  asio::awaitable<engine::util::Error> Keep(Delivery d);
  mutable std::mutex mu_;
  std::vector<Delivery> deliveries_;
};

// A publisher with the engine's publish settings, unpaced (no speed limit), then changed by f.
std::shared_ptr<TestPublisher> NewPublisher(const std::function<void(engine::config::Publish&)>& f = {});

// A subscriber with the engine's subscribe settings, then changed by f.
template <class T = TestSubscriber>
std::shared_ptr<T> NewSubscriber(const std::function<void(engine::config::Subscribe&)>& f = {}) {
  auto s = std::make_shared<T>();
  s->Config = engine::EngineConfig().Subscribe;
  if (f) f(*s->Config);
  return s;
}

// Adds stand-in tracks to the stream: video named videoName, and "aac" audio. False when the
// stream refused one.
asio::awaitable<bool> AddFakeTracks(std::shared_ptr<engine::Stream> s, std::string videoName = "h264");

// Publishes the clip's tags [from, to) through WriteAVCCVideo/WriteAVCCAudio.
void WriteTags(engine::Publisher& pub, size_t from, size_t to, int64_t tsShift = 0);

}  // namespace streamtest
