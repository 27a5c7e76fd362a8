// Where playback starts and how it keeps up: sub modes 0 and 3, the lag check, iframeonly, and
// the FLV sequence-header rules.
#include "engine/engine.h"
#include "stream_test_util.h"
#include "support/engine_log_capture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

using namespace engine;
using namespace streamtest;

namespace {

// A video-only subscriber.
std::shared_ptr<TestSubscriber> VideoSub(int subMode, const std::function<void(config::Subscribe&)>& f = {}) {
  // f runs last, so a test can override what is set here; the sub mode 3 test switches audio back
  // on that way.
  return NewSubscriber([&](config::Subscribe& c) {
    c.SubAudio = false;
    c.SubMode = subMode;
    if (f) f(c);
  });
}

// Runs detached and may outlive its caller's locals, so everything is taken by value. A refused
// Subscribe also sets done, which keeps ModeFinish from waiting in vain.
asio::awaitable<void> ModePlay(std::shared_ptr<Subscriber> sub, std::string path, PlayMode mode,
                           std::shared_ptr<std::atomic<int>> done) {
  auto err = co_await sub->Subscribe(path);
  if (!err) co_await sub->PlayBlock(mode);
  *done = 1;
}

// Returns as soon as the player is spawned, perhaps before it has subscribed. Tests must wait for
// a delivery or a log line before relying on its position.
asio::awaitable<std::shared_ptr<std::atomic<int>>> ModeStart(std::shared_ptr<Subscriber> sub, std::string path,
                                                          PlayMode mode) {
  auto done = std::make_shared<std::atomic<int>>(0);
  asio::co_spawn(co_await asio::this_coro::executor, ModePlay(sub, path, mode, done), asio::detached);
  co_return done;
}

// Works on what had been delivered at the time of the call and keeps its order; later deliveries
// do not show up in the result. The kinds used here are 'v' and 'a' for raw video and audio, 'F'
// for FLV tags.
std::vector<TestSubscriber::Delivery> Only(const TestSubscriber& s, char kind) {
  std::vector<TestSubscriber::Delivery> out;
  for (auto& d : s.Deliveries()) {
    if (d.kind == kind) out.push_back(d);
  }
  return out;
}

// Closing the stream is what ends PlayBlock. Waiting for the players as well as the stream keeps
// them from running on after the test body has gone. b may be null when there is one player.
asio::awaitable<void> ModeFinish(std::shared_ptr<Stream> s, std::shared_ptr<std::atomic<int>> a,
                             std::shared_ptr<std::atomic<int>> b = nullptr) {
  s->Close();
  EXPECT_TRUE(co_await WaitUntil([&] { return *a && (!b || *b) && s->IsClosed(); }));
}

}  // namespace

TEST(PlaybackModesTest, SubMode0JumpsToTheNewerKeyFrameWithContinuousTimes) {
  FastTimings ft(200ms);
  testsupport::EngineLogCapture logs;
  RunTest([&]() -> asio::awaitable<void> {
    const size_t k2 = ClipKeyIndex(1);
    CO_ASSERT(k2 < Clip().size());
    auto pub = NewPublisher();
    CO_ASSERT(!co_await pub->Publish("live/jump"));
    WriteTags(*pub, 0, k2);  // the whole first group of pictures, at once
    auto sub = VideoSub(0);
    // Paced to real time from the first key frame; the newer group arrives as the fourth frame
    // is handed over, long before the first group could have been played to its end.
    size_t seen = 0;
    sub->onDelivery = [&](const TestSubscriber::Delivery& d) {
      // Written from inside the delivery, so the newer key frame is in the ring before the player
      // reads its fifth frame.
      if (d.kind == 'v' && ++seen == 4) WriteTags(*pub, k2, k2 + 12);
    };
    auto done = co_await ModeStart(sub, "live/jump", PlayMode::Raw);
    CO_ASSERT(co_await WaitUntil([&] {
      auto v = Only(*sub, 'v');
      return std::count_if(v.begin(), v.end(), [](auto& d) { return d.key; }) >= 2;
    }));
    auto v = Only(*sub, 'v');
    // The search needs no bound, since the wait above has seen two key frames and at most one of
    // them can be at index 0.
    size_t second = 1;
    while (!v[second].key) ++second;
    EXPECT_EQ(second, 4u);  // the jump came at the next read, not at the first group's end
    // Up to the jump no frame is left out: the sequence numbers rise by one.
    for (size_t i = 1; i < second; ++i) EXPECT_EQ(v[i].seq, v[i - 1].seq + 1);
    EXPECT_EQ(v[0].abs, 1u);
    // The key frame's own timestamp is not used. If the fourth frame was played at 121, the key
    // frame gets 131, although its source time is much later.
    EXPECT_EQ(v[second].abs, v[second - 1].abs + 10);  // where playback had got, plus 10 ms
    EXPECT_TRUE(logs.Has("jump"));
    co_await ModeFinish(pub->GetStream(), done);
  });
}

TEST(PlaybackModesTest, SubMode3WaitsForTheNextKeyFrame) {
  FastTimings ft(200ms);
  testsupport::EngineLogCapture logs;
  RunTest([&]() -> asio::awaitable<void> {
    const size_t k1 = ClipKeyIndex(0), k2 = ClipKeyIndex(1);
    CO_ASSERT(k2 < Clip().size());
    auto pub = NewPublisher();
    CO_ASSERT(!co_await pub->Publish("live/waitkey"));
    WriteTags(*pub, 0, k1 + 12);  // in the middle of a group of pictures
    auto sub = VideoSub(3, [](auto& c) { c.SubAudio = true; });
    auto done = co_await ModeStart(sub, "live/waitkey", PlayMode::Raw);
    // The reader waits on the frame being written; then for the next key frame.
    CO_ASSERT(co_await WaitUntil([&] { return logs.Has("start read"); }));
    // Holds the rest of the first group and the start of the second. Frames of the first must be
    // passed over, as they cannot be decoded without their key frame.
    WriteTags(*pub, k1 + 12, k2 + 6);
    CO_ASSERT(co_await WaitUntil([&] { return sub->Count('v') >= 1; }));
    WriteTags(*pub, k2 + 6, Clip().size());  // a live source goes on; audio starts where it is written
    CO_ASSERT(co_await WaitUntil([&] { return sub->Count('v') >= 3 && sub->Count('a') >= 3; }));
    auto v = Only(*sub, 'v');
    EXPECT_TRUE(v[0].key);
    EXPECT_GE(v[0].seq, 20u);  // the second key frame, not the first
    // Once started, the mode plays on without gaps, like the others.
    for (size_t i = 1; i < v.size(); ++i) EXPECT_EQ(v[i].seq, v[i - 1].seq + 1);
    EXPECT_TRUE(logs.Has("got key frame"));
    co_await ModeFinish(pub->GetStream(), done);
  });
}

TEST(PlaybackModesTest, ReaderHalfARingBehindJumpsUnlessSubMode2) {
  FastTimings ft(200ms);
  struct Case {
    const char* name;
    int mode;
    bool jumps;
  };
  const Case cases[] = {{"sub mode 1 jumps", 1, true}, {"sub mode 2 never jumps", 2, false}};
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::EngineLogCapture logs;
    std::string path = "live/lag" + std::to_string(n++);
    RunTest([&]() -> asio::awaitable<void> {
      const size_t k1 = ClipKeyIndex(0);
      auto pub = NewPublisher();
      CO_ASSERT(!co_await pub->Publish(path));
      WriteTags(*pub, 0, k1 + 3);
      auto sub = VideoSub(c.mode);
      // The subscriber stays inside its first delivery until hold is cleared, which makes it the
      // slow reader.
      sub->hold = true;
      auto done = co_await ModeStart(sub, path, PlayMode::Raw);
      CO_ASSERT(co_await WaitUntil([&] { return sub->delivered.load() >= 1; }));
      // 200 more video frames while the reader sits on its first one (the ring holds 256).
      const auto& tags = Clip();
      int written = 0;
      for (int round = 0; written < 200; ++round) {
        for (size_t i = k1; i < tags.size() && written < 200; ++i) {
          // Type 9 is video in FLV. Audio and sequence headers are passed over, so written counts
          // video frames alone.
          if (tags[i].type != 9 || tags[i].IsHeader()) continue;
          // The shift starts at 2000, not 0, because the frames written above already used the
          // clip's own times; the next round adds 4000.
          pub->WriteAVCCVideo(tags[i].ts + 2000 * (round + 1), ToBLL(tags[i].body));
          ++written;
        }
      }
      sub->hold = false;
      CO_ASSERT(co_await WaitUntil([&] { return sub->Count('v') >= 3; }));
      auto v = Only(*sub, 'v');
      if (c.jumps) {
        EXPECT_TRUE(v[1].key);
        // More than 128, half of the 256 places, were skipped. With about 200 new frames the held
        // one has not been overwritten, so the jump comes from the lag check.
        EXPECT_GT(v[1].seq, v[0].seq + 128);
        EXPECT_TRUE(logs.Has("reader too slow"));
      } else {
        // The next frame is still in the ring, so mode 2 goes on with it however far behind it is.
        EXPECT_EQ(v[1].seq, v[0].seq + 1);
        EXPECT_FALSE(logs.Has("reader too slow"));
      }
      co_await ModeFinish(pub->GetStream(), done);
    });
  }
}

TEST(PlaybackModesTest, IFrameOnlySendsKeyFramesOnly) {
  FastTimings ft(200ms);
  RunTest([&]() -> asio::awaitable<void> {
    auto pub = NewPublisher([](config::Publish& c) { c.BufferTime = 10s; });
    CO_ASSERT(!co_await pub->Publish("live/iframes"));
    WriteTags(*pub, 0, ClipKeyIndex(0) + 1);
    // Sub mode 2 does not jump ahead, so a missing key frame could not be blamed on the lag check.
    auto sub = VideoSub(2, [](auto& c) { c.IFrameOnly = true; });
    auto done = co_await ModeStart(sub, "live/iframes", PlayMode::Raw);
    WriteTags(*pub, ClipKeyIndex(0) + 1, Clip().size());
    CO_ASSERT(co_await WaitUntil([&] { return sub->Count('v') >= 2; }));
    // Gives a frame that should have been left out time to arrive, since the wait above ends at
    // the second delivery.
    co_await Sleep(50ms);
    for (auto& d : Only(*sub, 'v')) EXPECT_TRUE(d.key);
    EXPECT_EQ(sub->Count('v'), 2u);  // a key frame per second of the clip
    co_await ModeFinish(pub->GetStream(), done);
  });
}

TEST(PlaybackModesTest, FLVSequenceHeaderFirstAndAgainAfterAChange) {
  FastTimings ft(200ms);
  RunTest([&]() -> asio::awaitable<void> {
    const auto& tags = Clip();
    const size_t k1 = ClipKeyIndex(0), k2 = ClipKeyIndex(1);
    size_t header = 0;
    while (!(tags[header].type == 9 && tags[header].IsHeader())) ++header;
    auto pub = NewPublisher();
    CO_ASSERT(!co_await pub->Publish("live/seqhead"));
    WriteTags(*pub, 0, k1 + 1);
    auto sub = VideoSub(2);
    auto done = co_await ModeStart(sub, "live/seqhead", PlayMode::FLV);
    // The first two tags are the sequence header and the key frame it precedes.
    CO_ASSERT(co_await WaitUntil([&] { return sub->Count('F') >= 2; }));
    WriteTags(*pub, k1 + 1, k2);
    // A new sequence header (same bytes, a new configuration all the same), then the next group.
    pub->WriteAVCCVideo(tags[k2].ts, ToBLL(tags[header].body));
    WriteTags(*pub, k2, k2 + 6);
    // An FLV tag has an 11-byte header, so byte 11 is the first of the video body and byte 12 the
    // AVC packet type, where 0 means a sequence header.
    auto isHeader = [](const TestSubscriber::Delivery& d) { return d.bytes[0] == 9 && d.bytes[12] == 0; };
    CO_ASSERT(co_await WaitUntil([&] {
      auto f = Only(*sub, 'F');
      // Headers are flagged as key too in the tag itself, so they are left out of the count; what
      // remains are the key frames of the two groups.
      return std::count_if(f.begin(), f.end(), [&](auto& d) { return d.key && !isHeader(d); }) >= 2;
    }));
    auto f = Only(*sub, 'F');

    EXPECT_TRUE(isHeader(f[0]));
    EXPECT_TRUE(f[1].key);
    EXPECT_EQ(f[0].abs, f[1].abs);  // the header carries the time of the frame it precedes
    size_t headers = 0;
    for (size_t i = 0; i < f.size(); ++i) {
      if (!isHeader(f[i])) continue;
      ++headers;
      // The assertion guards the access to the next tag in case a header is the last one
      // delivered.
      CO_ASSERT(i + 1 < f.size());
      EXPECT_TRUE(f[i + 1].key && !isHeader(f[i + 1]));
    }
    // One at the start and one after the change. More would mean that the header is repeated
    // without need.
    EXPECT_EQ(headers, 2u);
    for (auto& d : f) {
      // The body size is a 24-bit big-endian number: bytes 0, 1, 44 give 256 + 44 = 300. The whole
      // tag is then 315 bytes, with 11 of header before the body and 4 of previous tag size after
      // it.
      uint32_t size = uint32_t(d.bytes[1]) << 16 | uint32_t(d.bytes[2]) << 8 | d.bytes[3];
      EXPECT_GT(size, 0u);  // no empty tag
      EXPECT_EQ(d.bytes.size(), size + 15);
    }
    co_await ModeFinish(pub->GetStream(), done);
  });
}

TEST(PlaybackModesTest, FramesWithoutFLVBodyEmitNothing) {
  FastTimings ft(200ms);
  // The switch is shared by all tracks in the process, so it is restored after RunTest.
  const bool saved = common::EnableAVCC.load();
  common::EnableAVCC = false;
  RunTest([&]() -> asio::awaitable<void> {
    // Annex B input: without the FLV view enabled, frames carry no FLV body.
    const auto& tags = Clip();
    size_t header = 0;
    while (!(tags[header].type == 9 && tags[header].IsHeader())) ++header;
    const auto& h = tags[header].body;  // AVCDecoderConfigurationRecord after 5 bytes (ISO 14496-15 5.2.4.1)
    CO_ASSERT(h.size() > 13);
    // Five bytes of FLV video header and six of the record precede the SPS length, hence bytes 11
    // and 12; the SPS itself starts at 13.
    size_t spsLen = size_t(h[11]) << 8 | h[12];
    CO_ASSERT(h.size() > 13 + spsLen + 3);
    std::vector<uint8_t> sps(h.begin() + 13, h.begin() + 13 + long(spsLen));
    // Skips the PPS count, one byte after the SPS. With an SPS of 20 bytes the count is at 33, the
    // PPS length at 34 and 35, and the PPS starts at 36.
    size_t ppsAt = 13 + spsLen + 1;
    size_t ppsLen = size_t(h[ppsAt]) << 8 | h[ppsAt + 1];
    std::vector<uint8_t> pps(h.begin() + long(ppsAt + 2), h.begin() + long(ppsAt + 2 + ppsLen));
    // Turns a tag's length-prefixed NAL units into start-code form. Key frames get the SPS and PPS
    // in front, since the clip carries these in its sequence header.
    auto annexB = [&](const FlvTag& t) {
      std::vector<uint8_t> out;
      auto put = [&](const uint8_t* p, size_t n) {
        static const uint8_t sc[4] = {0, 0, 0, 1};
        out.insert(out.end(), sc, sc + 4);
        out.insert(out.end(), p, p + n);
      };
      if (t.IsKey()) {
        put(sps.data(), sps.size());
        put(pps.data(), pps.size());
      }
      for (size_t i = 5; i + 4 <= t.body.size();) {
        size_t n = size_t(t.body[i]) << 24 | size_t(t.body[i + 1]) << 16 | size_t(t.body[i + 2]) << 8 | t.body[i + 3];
        // A length that points past the end of the body stops the conversion; the units before it
        // are kept.
        if (i + 4 + n > t.body.size()) break;
        put(t.body.data() + i + 4, n);
        i += 4 + n;
      }
      return out;
    };
    auto pub = NewPublisher();
    pub->Config->PubAudio = false;
    CO_ASSERT(!co_await pub->Publish("live/noavcc"));
    auto video = pub->CreateVideoTrack(7);
    CO_ASSERT(video);
    size_t written = 0;
    auto writeUntil = [&](size_t frames) {
      for (size_t i = 0; i < tags.size() && written < frames; ++i) {
        if (tags[i].type != 9 || tags[i].IsHeader()) continue;
        // A leading frame that is not a key frame is dropped but still counted, so fewer than
        // frames may be written.
        if (written++ == 0 && !tags[i].IsKey()) continue;
        auto bytes = annexB(tags[i]);
        // Milliseconds to the 90 kHz clock: 40 ms becomes 3600.
        uint32_t pts = tags[i].ts * 90;
        video->WriteAnnexB(pts, pts, util::Buffer::CopyOf(std::span<const uint8_t>(bytes)));
      }
    };
    // Gives the track its configuration and some first frames before the two players join.
    writeUntil(2);
    auto flv = VideoSub(2);
    auto raw = VideoSub(2);
    auto d1 = co_await ModeStart(flv, "live/noavcc", PlayMode::FLV);
    auto d2 = co_await ModeStart(raw, "live/noavcc", PlayMode::Raw);
    CO_ASSERT(co_await WaitUntil([&] { return raw->Count('v') >= 1; }));
    written = 0;
    writeUntil(12);
    // The raw player is the control: its eight frames prove that the track delivers while the FLV
    // player gets no frame tag.
    CO_ASSERT(co_await WaitUntil([&] { return raw->Count('v') >= 8; }));
    auto f = Only(*flv, 'F');
    // Only sequence headers (the track builds one from each in-band SPS and PPS); no frame tag.
    CO_ASSERT(!f.empty());
    for (auto& d : f) EXPECT_EQ(d.bytes[12], 0);
    co_await ModeFinish(pub->GetStream(), d1, d2);
  });
  common::EnableAVCC = saved;
}
