#pragma once
// Shared pieces of the stream tests: a deadline runner, an ffmpeg-made H.264+AAC
// clip as FLV tag bodies, stand-in tracks and recording publishers and subscribers.
#include "engine/publisher.h"
#include "engine/stream.h"
#include "engine/subscriber.h"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// ASSERT_* cannot end a coroutine: this one does.
// (The condition is evaluated into a local: g++ 12 mishandles co_await inside an if condition.)
#define CO_ASSERT(cond)                   \
  do {                                    \
    const bool co_assert_ok_ = static_cast<bool>(cond); \
    if (!co_assert_ok_) {                 \
      ADD_FAILURE() << "failed: " #cond;  \
      co_return;                          \
    }                                     \
  } while (0)

namespace streamtest {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs body on a fresh io_context (threads > 1: a pool) and fails the test when it has not ended
// within deadline.
void RunTest(std::function<asio::awaitable<void>()> body, std::chrono::milliseconds deadline = 20s, int threads = 1);

// Polls cond (on the io_context, every 2 ms) until it holds; false after deadline.
asio::awaitable<bool> WaitUntil(std::function<bool()> cond, std::chrono::milliseconds deadline = 5s);
asio::awaitable<void> Sleep(std::chrono::milliseconds d);

// Short stream timings for the test's lifetime (restored after).
class FastTimings {
 public:
  explicit FastTimings(std::chrono::milliseconds heartbeat = 40ms);
  ~FastTimings();

 private:
  engine::StreamTimings saved_;
  std::chrono::nanoseconds retry_;
};

struct FlvTag {
  uint8_t type = 0;  // 8 audio, 9 video
  uint32_t ts = 0;   // ms
  std::vector<uint8_t> body;
  bool IsKey() const { return type == 9 && body.size() > 1 && (body[0] >> 4) == 1 && body[1] == 1; }
  bool IsHeader() const { return body.size() > 1 && body[1] == 0; }
};
// Reads the tags of an FLV file's bytes; stops at the first truncated tag.
std::vector<FlvTag> ParseFlv(const std::vector<uint8_t>& bytes);
// A 2 s clip made once by ffmpeg: 320x240 H.264 at 25 fps (a key frame every 25 frames, no B
// frames) and 44.1 kHz stereo AAC, as FLV tags in file order.
const std::vector<FlvTag>& Clip();
// Index of the clip's nth video key frame tag (0: the first); the clip's size when it has fewer.
size_t ClipKeyIndex(size_t nth);
// A file path inside a temporary directory of this test process.
std::string TempPath(const std::string& name);
// Runs a command; its standard output.
std::string Shell(const std::string& cmd);

engine::util::BLL ToBLL(const std::vector<uint8_t>& bytes);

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

// Publishes the clip's tags [from, to) through WriteAVCCVideo/WriteAVCCAudio.
void WriteTags(engine::Publisher& pub, size_t from, size_t to, int64_t tsShift = 0);

}  // namespace streamtest
