#include "engine/track/data.h"
#include "engine/track/h264.h"
#include "engine/track/reader.h"
#include "engine/util/task.h"
#include "fake.h"
#include "support/engine_log_capture.h"
#include "support/hex.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

// Everything in a namespace of its own: unity builds join the files of this directory.
namespace reader_test_cases {

using namespace engine;
using namespace engine::track;
using testsupport::Hex;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {
// A video track written through FLV bodies with the publisher's clock (1 ms per frame, so that
// pacing never waits long).
struct VideoFeed {
  std::shared_ptr<fake::Publisher> pub = std::make_shared<fake::Publisher>();
  std::shared_ptr<H264> t;
  uint32_t ms = 0;
  explicit VideoFeed(std::chrono::nanoseconds buffer = 0ns) {
    pub->settings.BufferTime = buffer;
    t = NewH264(pub);
    t->WriteSliceBytes(util::Buffer::CopyOf(Hex("6764000dacd94141fb011000000300100000030320f1429960")));
    t->WriteSliceBytes(util::Buffer::CopyOf(Hex("68ebe3cb22c0")));
  }
  void Frame(bool key, uint32_t step = 1) {
    std::vector<uint8_t> body = {uint8_t(key ? 0x17 : 0x27), 1, 0, 0, 0, 0, 0, 0, 2, uint8_t(key ? 0x65 : 0x41), 0x88};
    util::BLL b;
    b.Push(util::Buffer::CopyOf(body));
    t->WriteAVCC(ms, std::move(b));
    ms += step;
  }
};
// Writes inter frames, yielding between them, then optionally a key frame (a writer task).
asio::awaitable<void> WriteLater(VideoFeed* v, int inter, bool key, uint32_t* waiting_seen) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);  // co_spawn starts us inline: let the reader park first
  if (waiting_seen) *waiting_seen = v->t->Notifier().Waiting();
  for (int i = 0; i < inter; ++i) {
    v->Frame(false);
    co_await asio::post(ex, asio::use_awaitable);
  }
  if (key) v->Frame(true);
}
template <class F>
void RunCo(F f) {
  util::RunSync(f());
}
}  // namespace

TEST(AVRingReaderTest, RealTimeModeStartsAtTheKeyFrameAndJumpsToANewerOne) {
  testsupport::EngineLogCapture logs;
  VideoFeed v;
  // Source time from 10 ms on: a frame stamped 0 would take the wall clock's time instead, and the
  // viewer's clock would then depend on how fast the machine got here.
  v.ms = 10;
  v.Frame(true);
  for (int i = 0; i < 5; ++i) v.Frame(false);
  RunCo([&]() -> asio::awaitable<void> {
    AVRingReader r(v.t, log::Logger().Named("sub"));
    EXPECT_EQ(v.t->GetReaderCount(), 1);
    EXPECT_FALSE(co_await r.ReadFrame(0));
    EXPECT_EQ(r.State, AVRingReader::ReaderState::First);
    EXPECT_TRUE(r.Value().IFrame);
    EXPECT_EQ(r.Value().Sequence, 0u);
    EXPECT_EQ(r.AbsTime, 1u);  // never 0
    EXPECT_EQ(r.Delay, 5u);
    EXPECT_FALSE(co_await r.ReadFrame(0));
    EXPECT_EQ(r.Value().Sequence, 1u);
    const uint32_t before = r.AbsTime;
    v.Frame(true);  // a newer key frame: the reader jumps to it
    EXPECT_FALSE(co_await r.ReadFrame(0));
    EXPECT_EQ(r.Value().Sequence, 6u);
    EXPECT_EQ(r.State, AVRingReader::ReaderState::Normal);
    EXPECT_EQ(logs.Count("jump"), 1);
    // The viewer's clock goes on from where playback had got plus 10 ms, not from the source's
    // time of the newer key frame...
    EXPECT_EQ(r.AbsTime, before + 10);
    // ...and keeps the source's 1 ms spacing after the jump.
    v.Frame(false);
    EXPECT_FALSE(co_await r.ReadFrame(0));
    EXPECT_EQ(r.Value().Sequence, 7u);
    EXPECT_EQ(r.AbsTime, before + 11);
  });
  EXPECT_EQ(v.t->GetReaderCount(), 0);
  EXPECT_EQ(logs.Count("first frame read"), 1);
  // The reader's lines are its owner's, with the track named.
  const std::string line = logs.Find("jump");
  EXPECT_NE(line.find("\"N\":\"sub\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"track\":\"" + v.t->GetName() + "\""), std::string::npos) << line;
}

TEST(AVRingReaderTest, WaitKeyModeSkipsToTheNextKeyFrame) {
  VideoFeed v;
  v.Frame(true);
  v.Frame(false);
  RunCo([&]() -> asio::awaitable<void> {
    AVRingReader r(v.t, log::Logger());
    // The writer goes on from another task while the reader waits.
    asio::co_spawn(co_await asio::this_coro::executor, WriteLater(&v, 3, true, nullptr), asio::detached);
    EXPECT_FALSE(co_await r.ReadFrame(3));
    EXPECT_EQ(r.State, AVRingReader::ReaderState::WaitKey);
    EXPECT_FALSE(co_await r.ReadFrame(3));
    EXPECT_TRUE(r.Value().IFrame);
    EXPECT_EQ(r.Value().Sequence, 5u);
    EXPECT_EQ(r.State, AVRingReader::ReaderState::Normal);
  });
}

TEST(AVRingReaderTest, BufferModeStartsAtTheOldestKeptKeyFrame) {
  VideoFeed v(2s);
  for (int g = 0; g < 3; ++g) {
    v.Frame(true, 500);
    v.Frame(false, 500);
  }
  RunCo([&]() -> asio::awaitable<void> {
    AVRingReader r(v.t, log::Logger());
    EXPECT_FALSE(co_await r.ReadFrame(2));
    EXPECT_EQ(r.Value().Sequence, v.t->HistoryRing.load()->Value.Sequence);
    EXPECT_NE(r.Value().Sequence, v.t->IDRing.load()->Value.Sequence);
    // Without history, mode 2 is mode 1 from the latest key frame.
    VideoFeed plain;
    plain.Frame(true);
    plain.Frame(false);
    AVRingReader p(plain.t, log::Logger());
    EXPECT_FALSE(co_await p.ReadFrame(2));
    EXPECT_EQ(p.Value().Sequence, 0u);
  });
}

TEST(AVRingReaderTest, SlowReaderJumpsToTheLatestKeyFrameUnlessBuffering) {
  testsupport::EngineLogCapture logs;
  VideoFeed v;
  v.Frame(true);
  for (int i = 0; i < 40; ++i) v.Frame(false);
  RunCo([&]() -> asio::awaitable<void> {
    AVRingReader fast(v.t, log::Logger()), slow(v.t, log::Logger()), buffered(v.t, log::Logger());
    EXPECT_FALSE(co_await slow.ReadFrame(1));
    EXPECT_FALSE(co_await buffered.ReadFrame(2));
    co_await fast.ReadFrame(1);
    fast.StopRead();
    // slow and buffered hold the first key frame: the ring grows to keep it for them.
    for (int i = 0; i < 150; ++i) v.Frame(i == 100);
    EXPECT_GE(v.t->Size.load(), 191);
    EXPECT_FALSE(slow.Value().IsDiscarded());
    EXPECT_FALSE(co_await slow.ReadFrame(1));
    EXPECT_EQ(slow.Value().Sequence, 141u);  // the key frame written at i == 100
    EXPECT_EQ(logs.Count("reader too slow"), 1);
    EXPECT_FALSE(co_await buffered.ReadFrame(2));
    EXPECT_EQ(buffered.Value().Sequence, 1u);
  });
}

TEST(AVRingReaderTest, HeldFrameIsDiscardedAndTheReaderStops) {
  VideoFeed v;
  v.Frame(true);
  v.Frame(false);
  RunCo([&]() -> asio::awaitable<void> {
    AVRingReader r(v.t, log::Logger());
    EXPECT_FALSE(co_await r.ReadFrame(1));
    EXPECT_FALSE(co_await r.ReadFrame(1));
    auto* held = r.Ring;  // an inter frame: nothing protects it once a newer key frame exists
    v.Frame(true);
    for (int i = 0; i < 400; ++i) v.Frame(false);  // laps the ring while the reader holds its frame
    EXPECT_TRUE(held->Value.IsDiscarded());
    EXPECT_EQ(v.t->Size.load(), v.t->Current()->Len());
    auto err = co_await r.ReadFrame(1);
    EXPECT_TRUE(err.Is(ErrDiscard));
  });
}

TEST(RingReaderTest, TryReadAndWaitingRead) {
  VideoFeed v;
  v.Frame(true);
  RingReader<AVFrame> r(*v.t);
  r.Ring = v.t->IDRing.load();
  auto first = r.TryRead();
  ASSERT_TRUE(first.ok());
  ASSERT_NE(*first, nullptr);
  EXPECT_TRUE((*first)->IFrame);
  auto none = r.TryRead();  // the next frame is still being written
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
  v.Frame(false);
  auto second = r.TryRead();
  ASSERT_TRUE(second.ok());
  ASSERT_NE(*second, nullptr);
  EXPECT_EQ((*second)->Sequence, 1u);
  EXPECT_EQ(r.Count, 2);
  r.StopRead();

  RunCo([&]() -> asio::awaitable<void> {
    RingReader<AVFrame> w(*v.t);
    uint32_t waiting = 0;
    asio::co_spawn(co_await asio::this_coro::executor, WriteLater(&v, 1, false, &waiting), asio::detached);
    EXPECT_FALSE(co_await w.StartRead(v.t->Current()));  // waits for the frame being written
    EXPECT_EQ(waiting, 1u);  // the reader was parked on the frame
    EXPECT_EQ(w.Value().Sequence, 2u);
  });
}

}  // namespace reader_test_cases
