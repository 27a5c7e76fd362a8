// PSPublisher in-process: tracks made from the clips, reordering, the drop path, relay mode 1,
// dump files and their replay.
#include "engine/codec/codec.h"
#include "engine/engine.h"
#include "engine/stream.h"
#include "engine/track/video.h"
#include "plugins/ps/ps_config.h"
#include "ps_test_util.h"
#include "../../engine/stream/stream_test_util.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using streamtest::FastTimings;
using streamtest::LogCapture;
using streamtest::RunTest;
using streamtest::Sleep;
using streamtest::WaitUntil;
using pstest::Bytes;
using pstest::RecordingPublisher;
using plugins::ps::PSConfig;

namespace pspubtest {

std::shared_ptr<RecordingPublisher> NewPublisher(PSConfig& conf) {
  auto pub = std::make_shared<RecordingPublisher>(conf);
  pub->Config = engine::EngineConfig().Publish;
  return pub;
}

// Hands the packets to the publisher, letting other tasks run now and then as a network would.
asio::awaitable<void> FeedAll(plugins::ps::PSPublisher& pub, const std::vector<Bytes>& packets) {
  auto ex = co_await asio::this_coro::executor;
  for (size_t i = 0; i < packets.size(); ++i) {
    (void)pub.PushPS(packets[i]);
    if (i % 8 == 7) co_await asio::post(ex, asio::use_awaitable);
  }
}

// Closes the publisher's stream and waits until it is gone (nothing of it outlives the test).
asio::awaitable<void> CloseStream(plugins::ps::PSPublisher& pub) {
  auto s = pub.GetStream();
  pub.Stop();
  if (!s) co_return;
  s->Close();
  std::function<bool()> isClosed = [&] { return s->IsClosed(); };
  const bool closed = co_await WaitUntil(isClosed);
  EXPECT_TRUE(closed);
}

// Keeps every entry of the relay track.
asio::awaitable<void> ReadRelay(std::shared_ptr<plugins::ps::PSTrack> t, engine::util::Context ctx,
                                std::shared_ptr<std::vector<Bytes>> out) {
  std::function<engine::util::Error(plugins::ps::PSTrack::Frame&)> keep = [out](plugins::ps::PSTrack::Frame& f) {
    out->emplace_back(f.Data.Bytes().begin(), f.Data.Bytes().end());
    return engine::util::Error();
  };
  (void)co_await t->Play(ctx, std::move(keep));
}

std::string StreamName(const std::string& base) {
  static int n = 0;
  return "pstest/" + base + std::to_string(++n);
}

}  // namespace pspubtest

using namespace pspubtest;

TEST(PSPublisherTest, ClipsBecomeTracksOfTheirCodecs) {
  struct Case {
    const char* name;
    const ps_fixtures::Clip& clip;
    uint8_t audio_codec;
  };
  const Case cases[] = {
      {"h264+aac", ps_fixtures::H264AacClip(), engine::codec::CodecID_AAC},
      {"h264+g711a", ps_fixtures::H264G711Clip(), engine::codec::CodecID_PCMA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTest([&]() -> asio::awaitable<void> {
      PSConfig conf;
      conf.Publish = engine::EngineConfig().Publish;
      auto pub = NewPublisher(conf);
      CO_ASSERT(!co_await pub->Publish(StreamName("clip")));
      auto packets = pstest::ClipPackets(c.clip, 100000001, 1000);
      co_await FeedAll(*pub, packets);
      auto want = pstest::Reference(packets);
      auto got = pub->Recorded();
      EXPECT_GE(got.video.size() + 2, c.clip.video_count);
      EXPECT_EQ(got.video, want.video);
      EXPECT_EQ(got.audio, want.audio);
      CO_ASSERT(pub->VideoTrack && pub->AudioTrack);
      EXPECT_EQ(pub->VideoTrack->CodecID, engine::codec::CodecID_H264);
      EXPECT_EQ(pub->AudioTrack->CodecID, c.audio_codec);
      EXPECT_EQ(pub->Drops(), 0u);
      // The map listed both kinds: the stream waits for both.
      EXPECT_TRUE(pub->GetConfig().PubAudio);
      EXPECT_TRUE(pub->GetConfig().PubVideo);
      co_await CloseStream(*pub);
    });
  }
}

TEST(PSPublisherTest, ReordersAndDropsBySequenceNumber) {
  const auto& clip = ps_fixtures::H264AacClip();
  struct Case {
    const char* name;
    uint16_t seq0;
    std::function<void(std::vector<Bytes>&)> disturb;
    uint64_t drops;
  };
  const Case cases[] = {
      {"10 12 11 fed in order", 10, [](auto& p) { std::swap(p[2], p[1]); }, 0},
      {"wrap at 65535", 65534, [](auto&) {}, 0},
      {"late packets around the wrap", 65530, [](auto& p) { std::rotate(p.begin() + 3, p.begin() + 9, p.begin() + 10); }, 0},
      {"one packet lost", 500, [](auto& p) { p.erase(p.begin() + long(p.size() / 3)); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    RunTest([&]() -> asio::awaitable<void> {
      PSConfig conf;
      conf.Publish = engine::EngineConfig().Publish;
      auto pub = NewPublisher(conf);
      CO_ASSERT(!co_await pub->Publish(StreamName("reorder")));
      const auto inOrder = pstest::ClipPackets(clip, 7, c.seq0);
      auto packets = inOrder;
      c.disturb(packets);
      for (auto& p : packets) (void)pub->PushPS(p);
      EXPECT_EQ(pub->Drops(), c.drops);
      EXPECT_EQ(logs.Count("drop"), c.drops);
      auto got = pub->Recorded();
      auto want = pstest::Reference(inOrder);
      if (c.drops == 0) {
        EXPECT_EQ(got.video, want.video);
        EXPECT_EQ(got.audio, want.audio);
      } else {
        // The pack with the hole is lost, the rest arrives: the stream goes on to its end, and
        // the track waits for a key frame from the first frame after the gap.
        auto states = pub->VideoStates();
        auto afterDrop = std::find_if(states.begin(), states.end(), [](auto& s) { return s.first == 1; });
        CO_ASSERT(afterDrop != states.end());
        EXPECT_TRUE(afterDrop->second);
        EXPECT_LT(got.video.size(), want.video.size());
        EXPECT_GE(got.video.size() + 2, want.video.size());
        CO_ASSERT(!got.video.empty());
        EXPECT_EQ(got.video.back(), want.video.back());
      }
      co_await CloseStream(*pub);
    });
  }
}

TEST(PSPublisherTest, RelayOnlyForwardsEveryPayloadAndMakesNoMediaTracks) {
  const auto& clip = ps_fixtures::H264AacClip();
  RunTest([&]() -> asio::awaitable<void> {
    PSConfig conf;
    conf.Publish = engine::EngineConfig().Publish;
    conf.RelayMode = 1;
    auto pub = NewPublisher(conf);
    CO_ASSERT(!co_await pub->Publish(StreamName("relay")));
    CO_ASSERT(pub->relayTrack != nullptr);
    auto relayed = std::make_shared<std::vector<Bytes>>();
    auto readCtx = pub->Context().Child();
    asio::co_spawn(co_await asio::this_coro::executor, ReadRelay(pub->relayTrack, readCtx, relayed), asio::detached);
    auto packets = pstest::ClipPackets(clip, 9, 100);
    co_await FeedAll(*pub, packets);
    std::function<bool()> allRelayed = [&] { return relayed->size() == packets.size(); };
    CO_ASSERT(co_await WaitUntil(allRelayed));
    for (size_t i = 0; i < packets.size(); ++i) {
      engine::util::RTPPacket p;
      CO_ASSERT(!p.Unmarshal(packets[i]));
      EXPECT_EQ((*relayed)[i], Bytes(p.Payload.begin(), p.Payload.end())) << i;
    }
    EXPECT_EQ(pub->VideoTrack, nullptr);
    EXPECT_EQ(pub->AudioTrack, nullptr);
    auto psm = pub->relayTrack->GetPSM();
    CO_ASSERT(psm.size() > 6);
    EXPECT_EQ(Bytes(psm.begin(), psm.begin() + 4), (Bytes{0, 0, 1, 0xBC}));
    EXPECT_EQ(size_t(psm[4] << 8 | psm[5]), psm.size() - 6);
    // After the first map nothing is demultiplexed any more.
    EXPECT_EQ(pub->Recorded().maps.size(), 1u);
    EXPECT_TRUE(pub->Recorded().video.empty());
    readCtx.Cancel();
    co_await CloseStream(*pub);
  });
}

TEST(PSPublisherTest, DumpRecordsReplayToTheSameFrames) {
  const auto& clip = ps_fixtures::H264G711Clip();
  const std::string path = ps_fixtures::TempDir() + "/cam.dump";
  const auto packets = pstest::ClipPackets(clip, 11, 40000);
  ps_fixtures::EsRecorder live;
  RunTest([&]() -> asio::awaitable<void> {
    PSConfig conf;
    conf.Publish = engine::EngineConfig().Publish;
    auto pub = NewPublisher(conf);
    CO_ASSERT(!pub->OpenDump(path));
    CO_ASSERT(!co_await pub->Publish(StreamName("dump")));
    // The first three arrive 40 ms apart, the rest at once.
    for (size_t i = 0; i < packets.size(); ++i) {
      (void)pub->PushPS(packets[i]);
      if (i < 2) co_await Sleep(40ms);
    }
    live = pub->Recorded();
    co_await CloseStream(*pub);
    pub->CloseDump();
  });

  std::ifstream in(path, std::ios::binary);
  Bytes file((std::istreambuf_iterator<char>(in)), {});
  std::vector<Bytes> records;
  std::vector<unsigned> delays;
  for (size_t pos = 0; pos + 6 <= file.size();) {
    const size_t n = size_t(file[pos]) << 24 | size_t(file[pos + 1]) << 16 | size_t(file[pos + 2]) << 8 | file[pos + 3];
    delays.push_back(unsigned(file[pos + 4] << 8 | file[pos + 5]));
    ASSERT_LE(pos + 6 + n, file.size());
    records.emplace_back(file.begin() + long(pos + 6), file.begin() + long(pos + 6 + n));
    pos += 6 + n;
  }
  ASSERT_EQ(records, packets);
  EXPECT_EQ(delays[0], 0u);
  EXPECT_GE(delays[1], 40u);
  EXPECT_GE(delays[2], 40u);

  RunTest([&]() -> asio::awaitable<void> {
    PSConfig conf;
    conf.Publish = engine::EngineConfig().Publish;
    auto pub = NewPublisher(conf);
    CO_ASSERT(!co_await pub->Publish(StreamName("replay")));
    std::FILE* f = std::fopen(path.c_str(), "rb");
    CO_ASSERT(f != nullptr);
    auto err = co_await pub->Replay(f);
    EXPECT_TRUE(err.Is(engine::util::ErrEOF)) << err.text();
    auto got = pub->Recorded();
    EXPECT_EQ(got.video, live.video);
    EXPECT_EQ(got.audio, live.audio);
    EXPECT_FALSE(got.video.empty());
    co_await CloseStream(*pub);
  });
}
