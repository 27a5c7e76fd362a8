// PSPublisher in-process: tracks made from the clips, reordering, the drop path, relay mode 1,
// dump files and their replay.
#include "engine/codec/codec.h"
#include "engine/engine.h"
#include "engine/stream.h"
#include "engine/track/video.h"
#include "plugins/ps/ps_config.h"
#include "ps_test_util.h"
#include "support/coro_test.h"
#include "support/engine_log_capture.h"
#include "support/fast_timings.h"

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
using testsupport::FastTimings;
using testsupport::coro::RunTest;
using testsupport::coro::Sleep;
using testsupport::coro::WaitUntil;
using pstest::Bytes;
using pstest::RecordingPublisher;
using plugins::ps::PSConfig;

namespace pspubtest {

// Gives the publisher the publish section of a fresh EngineConfig. Callers declare conf ahead of
// the publisher in the same coroutine, so it is destroyed after their pointer to the publisher.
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
    // Yields after packets 8, 16, 24 and so on. Posting to the executor queues this coroutine
    // behind work that is already waiting, which lets a reader such as ReadRelay run between
    // bursts.
    if (i % 8 == 7) co_await asio::post(ex, asio::use_awaitable);
  }
}

// Closes the publisher's stream and waits until it is gone (nothing of it outlives the test).
asio::awaitable<void> CloseStream(plugins::ps::PSPublisher& pub) {
  // The stream is fetched before Stop and held by s, so it can still be closed and polled
  // afterwards. A publisher without a stream is only stopped.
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
  // The payload is copied, so an entry does not depend on the frame after the callback returns.
  // The empty Error tells Play to go on, and capturing out by value keeps the vector alive for a
  // detached reader.
  std::function<engine::util::Error(plugins::ps::PSTrack::Frame&)> keep = [out](plugins::ps::PSTrack::Frame& f) {
    out->emplace_back(f.Data.Bytes().begin(), f.Data.Bytes().end());
    return engine::util::Error();
  };
  (void)co_await t->Play(ctx, std::move(keep));
}

// One counter serves all bases, so names differ even between tests: a first call with "clip" gives
// pstest/clip1, and a following call with "reorder" gives pstest/reorder2.
std::string StreamName(const std::string& base) {
  static int n = 0;
  return "pstest/" + base + std::to_string(++n);
}

}  // namespace pspubtest

using namespace pspubtest;

// Runs each clip through a publisher and a plain demuxer and compares the frames, then checks that
// the tracks carry the codecs of the clip and that nothing was dropped.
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
      // The exact comparison below would also hold if publisher and reference both lost frames.
      // This bound ties the count to the clip itself, with at most two video frames missing.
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

// Disturbs the order of the packets in one way per case and compares the result with a reference
// made from the undisturbed ones. Where a packet is really missing, only the damage around the gap
// is tolerated.
TEST(PSPublisherTest, ReordersAndDropsBySequenceNumber) {
  const auto& clip = ps_fixtures::H264AacClip();
  struct Case {
    const char* name;
    uint16_t seq0;
    std::function<void(std::vector<Bytes>&)> disturb;
    uint64_t drops;
  };
  // Swapping the packets numbered 11 and 12 gives 10 12 11. Starting at 65534 gives 65534 65535 0
  // 1. In the third case the rotation moves index 9 (number 3) to index 3, so the order is 65530
  // 65531 65532 3 65533 65534 65535 0 1 2 4. All three leave no hole and must drop nothing; only
  // the erased packet counts as a drop.
  const Case cases[] = {
      {"10 12 11 fed in order", 10, [](auto& p) { std::swap(p[2], p[1]); }, 0},
      {"wrap at 65535", 65534, [](auto&) {}, 0},
      {"late packets around the wrap", 65530, [](auto& p) { std::rotate(p.begin() + 3, p.begin() + 9, p.begin() + 10); }, 0},
      {"one packet lost", 500, [](auto& p) { p.erase(p.begin() + long(p.size() / 3)); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::EngineLogCapture logs;
    RunTest([&]() -> asio::awaitable<void> {
      PSConfig conf;
      conf.Publish = engine::EngineConfig().Publish;
      auto pub = NewPublisher(conf);
      CO_ASSERT(!co_await pub->Publish(StreamName("reorder")));
      const auto inOrder = pstest::ClipPackets(clip, 7, c.seq0);
      auto packets = inOrder;
      c.disturb(packets);
      // There is no suspension between the last push and the reading of the results, so the test
      // relies on PushPS handing frames on before it returns.
      for (auto& p : packets) (void)pub->PushPS(p);
      EXPECT_EQ(pub->Drops(), c.drops);
      EXPECT_EQ(logs.Count("drop"), c.drops);
      auto got = pub->Recorded();
      // The reference demuxer does no reordering of its own, so it has to be fed the undisturbed
      // packets.
      auto want = pstest::Reference(inOrder);
      if (c.drops == 0) {
        EXPECT_EQ(got.video, want.video);
        EXPECT_EQ(got.audio, want.audio);
      } else {
        // The pack with the hole is lost, the rest arrives: the stream goes on to its end, and
        // the track waits for a key frame from the first frame after the gap.
        auto states = pub->VideoStates();
        // Each state pairs the drop count with the track's waiting flag, noted before the frame is
        // processed. The first entry with count 1 is thus the first frame after the gap, and its
        // flag must already be set.
        auto afterDrop = std::find_if(states.begin(), states.end(), [](auto& s) { return s.first == 1; });
        CO_ASSERT(afterDrop != states.end());
        EXPECT_TRUE(afterDrop->second);
        // Together with the next line this allows one or two missing frames: with 100 in the
        // reference, 98 or 99 pass, while 100 or 97 fail.
        EXPECT_LT(got.video.size(), want.video.size());
        EXPECT_GE(got.video.size() + 2, want.video.size());
        CO_ASSERT(!got.video.empty());
        EXPECT_EQ(got.video.back(), want.video.back());
      }
      co_await CloseStream(*pub);
    });
  }
}

// In relay mode 1 the payloads go to the relay track as they are. The demuxer's part ends with the
// program stream map, so neither media track may appear.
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
    // A child context lets the test end the reader on its own, before the stream is closed.
    auto readCtx = pub->Context().Child();
    // The reader starts before the first packet is fed and runs detached, so its progress can only
    // be seen through the shared vector.
    asio::co_spawn(co_await asio::this_coro::executor, ReadRelay(pub->relayTrack, readCtx, relayed), asio::detached);
    auto packets = pstest::ClipPackets(clip, 9, 100);
    co_await FeedAll(*pub, packets);
    // Pushing does not wait for the reader, so the entries may still be on their way when FeedAll
    // returns. The comparison below indexes relayed by packet number and needs the full count.
    std::function<bool()> allRelayed = [&] { return relayed->size() == packets.size(); };
    CO_ASSERT(co_await WaitUntil(allRelayed));
    for (size_t i = 0; i < packets.size(); ++i) {
      engine::util::RTPPacket p;
      CO_ASSERT(!p.Unmarshal(packets[i]));
      // The relay carries only the RTP payload. The header is cut off by decoding the packet again
      // here, and the index in the message names the first entry that differs.
      EXPECT_EQ((*relayed)[i], Bytes(p.Payload.begin(), p.Payload.end())) << i;
    }
    EXPECT_EQ(pub->VideoTrack, nullptr);
    EXPECT_EQ(pub->AudioTrack, nullptr);
    auto psm = pub->relayTrack->GetPSM();
    CO_ASSERT(psm.size() > 6);
    EXPECT_EQ(Bytes(psm.begin(), psm.begin() + 4), (Bytes{0, 0, 1, 0xBC}));
    // Bytes 4 and 5 hold the big-endian length of what follows the first six bytes. With 00 12
    // there, the length is 18 and the whole map must be 24 bytes long.
    EXPECT_EQ(size_t(psm[4] << 8 | psm[5]), psm.size() - 6);
    // After the first map nothing is demultiplexed any more.
    EXPECT_EQ(pub->Recorded().maps.size(), 1u);
    EXPECT_TRUE(pub->Recorded().video.empty());
    readCtx.Cancel();
    co_await CloseStream(*pub);
  });
}

// Works in three steps: record a live run to a dump, parse the file by hand to pin its layout,
// then replay it into a second publisher and compare the frames with the live ones.
TEST(PSPublisherTest, DumpRecordsReplayToTheSameFrames) {
  const auto& clip = ps_fixtures::H264G711Clip();
  const std::string path = ps_fixtures::TempDir() + "/cam.dump";
  const auto packets = pstest::ClipPackets(clip, 11, 40000);
  ps_fixtures::EsRecorder live;
  RunTest([&]() -> asio::awaitable<void> {
    PSConfig conf;
    conf.Publish = engine::EngineConfig().Publish;
    auto pub = NewPublisher(conf);
    // The dump is opened before any packet is pushed, so its first record is the first packet.
    CO_ASSERT(!pub->OpenDump(path));
    CO_ASSERT(!co_await pub->Publish(StreamName("dump")));
    // The first three arrive 40 ms apart, the rest at once.
    for (size_t i = 0; i < packets.size(); ++i) {
      (void)pub->PushPS(packets[i]);
      // Sleeping after packets 0 and 1 puts the pauses in front of packets 1 and 2, whose records
      // must carry the delays.
      if (i < 2) co_await Sleep(40ms);
    }
    live = pub->Recorded();
    co_await CloseStream(*pub);
    // Closing the dump comes before the file is read below, so that the records are complete on
    // disk.
    pub->CloseDump();
  });

  std::ifstream in(path, std::ios::binary);
  Bytes file((std::istreambuf_iterator<char>(in)), {});
  std::vector<Bytes> records;
  std::vector<unsigned> delays;
  // A record is a four-byte big-endian length, a two-byte big-endian delay in milliseconds and the
  // packet. For example, 00 00 05 84 00 28 announces 1412 bytes that came 40 ms after the previous
  // packet, and the next record starts 1418 bytes further on.
  for (size_t pos = 0; pos + 6 <= file.size();) {
    const size_t n = size_t(file[pos]) << 24 | size_t(file[pos + 1]) << 16 | size_t(file[pos + 2]) << 8 | file[pos + 3];
    delays.push_back(unsigned(file[pos + 4] << 8 | file[pos + 5]));
    // Checked before the copy, because a wrong length would make the iterators below run past the
    // end of the file's bytes.
    ASSERT_LE(pos + 6 + n, file.size());
    records.emplace_back(file.begin() + long(pos + 6), file.begin() + long(pos + 6 + n));
    pos += 6 + n;
  }
  ASSERT_EQ(records, packets);
  EXPECT_EQ(delays[0], 0u);
  // Only lower bounds are checked, since a sleep may last longer than asked for.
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
    // Replay reports the end of the file as ErrEOF, so this error is the normal outcome and any
    // other one means that the replay broke off.
    EXPECT_TRUE(err.Is(engine::util::ErrEOF)) << err.text();
    auto got = pub->Recorded();
    EXPECT_EQ(got.video, live.video);
    EXPECT_EQ(got.audio, live.audio);
    // Without this check two empty recordings would count as equal.
    EXPECT_FALSE(got.video.empty());
    co_await CloseStream(*pub);
  });
}

namespace pspubtest {

// Overwrites the sequence number, which an RTP header keeps big-endian in bytes 2 and 3: 30000
// becomes 75 30. The packet must have at least four bytes.
void SetSeq(Bytes& rtp, uint16_t seq) {
  rtp[2] = uint8_t(seq >> 8);
  rtp[3] = uint8_t(seq);
}

}  // namespace pspubtest

// A datagram that does not decode (here: a header announcing a CSRC it lacks, with the sequence
// number the next real packet will have) is dropped whole; each packet's bytes live only during
// its call, as a network buffer's do.
TEST(PSPublisherTest, UndecodablePacketsAreDropped) {
  const auto& clip = ps_fixtures::H264AacClip();
  RunTest([&]() -> asio::awaitable<void> {
    PSConfig conf;
    conf.Publish = engine::EngineConfig().Publish;
    auto pub = NewPublisher(conf);
    CO_ASSERT(!co_await pub->Publish(StreamName("undecodable")));
    const auto packets = pstest::ClipPackets(clip, 21, 300);
    for (const auto& p : packets) {
      // Keeps the 12 bytes of the fixed header and one more. With the CSRC announced in the next
      // line the header would need 16 bytes, so decoding must fail at 13.
      Bytes bad(p.begin(), p.begin() + 13);
      bad[0] = 0x81;  // one CSRC, 4 bytes, of which only one is there
      auto owned = std::make_unique<Bytes>(bad);
      EXPECT_TRUE(pub->PushPS(*owned));
      // The new buffer replaces the bad one, which is freed before the real packet is pushed. A
      // publisher still pointing into earlier bytes would now read freed memory. The real packet
      // must also be accepted although the bad one carried its number.
      owned = std::make_unique<Bytes>(p);
      EXPECT_FALSE(pub->PushPS(*owned));
    }
    auto want = pstest::Reference(packets);
    EXPECT_EQ(pub->Recorded().video, want.video);
    EXPECT_EQ(pub->Recorded().audio, want.audio);
    // A packet that fails to decode shows in the returned error and not in the drop counter, which
    // would move if the bad packet had upset the sequence.
    EXPECT_EQ(pub->Drops(), 0u);
    co_await CloseStream(*pub);
  });
}

// One packet far off the sequence (a spoofed datagram) leaves the stream alone; a camera that
// restarts its numbering is followed after two packets, with one log line.
TEST(PSPublisherTest, SequenceJumpsResyncOnlyWhenConfirmed) {
  const auto& clip = ps_fixtures::H264AacClip();
  struct Case {
    const char* name;
    std::function<std::vector<Bytes>(const std::vector<Bytes>&)> disturb;
    bool whole;  // every frame arrives
    size_t resync_logs;
  };
  // The spoofed packet is numbered 50000 and sits between 30009 and 30010, with the same SSRC as
  // the stream, so only its number gives it away. In the restart case the second half is
  // renumbered from 5: of 30 packets, index 15 gets 5 and index 16 gets 6.
  const Case cases[] = {
      {"spoofed packet far ahead", [](const std::vector<Bytes>& in) {
         auto out = in;
         Bytes spoof = ps_fixtures::RtpPacket(uint16_t(30000 + 20000), 0, 23, Bytes(100, 0xEE));
         out.insert(out.begin() + 10, spoof);
         return out;
       }, true, 0},
      {"restart behind", [](const std::vector<Bytes>& in) {
         auto out = in;
         for (size_t i = out.size() / 2; i < out.size(); ++i) SetSeq(out[i], uint16_t(5 + i - out.size() / 2));
         return out;
       }, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::EngineLogCapture logs;
    RunTest([&]() -> asio::awaitable<void> {
      PSConfig conf;
      conf.Publish = engine::EngineConfig().Publish;
      auto pub = NewPublisher(conf);
      CO_ASSERT(!co_await pub->Publish(StreamName("resync")));
      const auto inOrder = pstest::ClipPackets(clip, 23, 30000);
      for (auto& p : c.disturb(inOrder)) (void)pub->PushPS(p);
      auto got = pub->Recorded();
      auto want = pstest::Reference(inOrder);
      if (c.whole) {
        EXPECT_EQ(got.video, want.video);
        EXPECT_EQ(got.audio, want.audio);
      } else {
        // A restart may cost the frames around it, up to two. The equal last frame below shows
        // that the new numbering was followed to the end.
        EXPECT_GE(got.video.size() + 2, want.video.size());
        CO_ASSERT(!got.video.empty());
        EXPECT_EQ(got.video.back(), want.video.back());
      }
      EXPECT_EQ(logs.Count("rtp sequence resync"), c.resync_logs);
      co_await CloseStream(*pub);
    });
  }
}

// A key frame sent over two packs whose second loses a packet: the first half must not be
// completed by the next frame and handed on as a whole key frame.
TEST(PSPublisherTest, LossDropsTheHalfAssembledFrame) {
  using namespace ps_fixtures;
  const auto& clip = H264G711Clip();
  std::vector<MediaFrame> video;
  for (const auto& f : clip.frames) {
    if (f.video) video.push_back(f);
  }
  ASSERT_GE(video.size(), 3u);
  const Bytes& key = video[0].data;
  const size_t half = key.size() / 2;
  // Pack A carries the map, with stream 0xE0 as type 0x1B, and the first half of the key frame
  // with its timestamp. Pack B continues the frame without a timestamp. Packs C and D each hold
  // one whole later frame.
  Bytes packA = PackHeader(0);
  Append(packA, SystemHeader(false));
  Append(packA, ProgramStreamMap({{0x1B, 0xE0}}));
  Append(packA, Pes(0xE0, std::span(key).first(half), video[0].pts));
  Bytes packB = PackHeader(1);
  Append(packB, Pes(0xE0, std::span(key).subspan(half), std::nullopt));
  Bytes packC = PackHeader(2);
  Append(packC, Pes(0xE0, video[1].data, video[1].pts));
  Bytes packD = PackHeader(3);
  Append(packD, Pes(0xE0, video[2].data, video[2].pts));
  std::vector<Bytes> payloads;
  for (const Bytes* pack : {&packA, &packB, &packC, &packD}) {
    for (auto& p : SplitPack(*pack, 1000)) payloads.push_back(p);
  }
  // Payload indexes start at 0, so if pack A fills four payloads, pack B begins at 4 and the lost
  // one is 5. Pack B needs at least three payloads for the hole to have data of the same pack on
  // both sides.
  const size_t lost = SplitPack(packA, 1000).size() + 1;  // the second payload of pack B
  ASSERT_GE(SplitPack(packB, 1000).size(), 3u);
  // Empty packs after it, so that the window gives the lost packet up.
  for (uint64_t scr = 4; scr < 70; ++scr) payloads.push_back(PackHeader(scr));
  std::vector<Bytes> packets;
  for (size_t i = 0; i < payloads.size(); ++i) {
    // The sequence number is the index in payloads, counted before the skip, so leaving one out
    // makes a real gap in the numbering.
    if (i != lost) packets.push_back(RtpPacket(uint16_t(i), 0, 31, payloads[i]));
  }
  RunTest([&]() -> asio::awaitable<void> {
    PSConfig conf;
    conf.Publish = engine::EngineConfig().Publish;
    auto pub = NewPublisher(conf);
    CO_ASSERT(!co_await pub->Publish(StreamName("halfkey")));
    for (auto& p : packets) (void)pub->PushPS(p);
    EXPECT_EQ(pub->Drops(), 1u);
    auto got = pub->Recorded().video;
    // Only the second frame comes out. It is completed by the start of the third, which itself
    // stays unfinished because the packs after it hold no video.
    CO_ASSERT(got.size() == 1u);
    EXPECT_EQ(got[0].data, video[1].data);
    co_await CloseStream(*pub);
  });
}

// Cameras whose map names the wrong codec: the tracks follow the data, and the disagreement is
// logged once. An audio type nobody can publish leaves a stream that waits for video only.
TEST(PSPublisherTest, TracksFollowTheDataWhenTheMapLies) {
  using ps_fixtures::PackerOptions;
  struct Case {
    const char* name;
    const ps_fixtures::Clip& clip;
    PackerOptions opt;
    uint8_t video_codec;
    std::optional<uint8_t> audio_codec;
    size_t disagreements;
  };
  // The options set the types written into the map, while the clip decides the data. Type 0x92 is
  // no disagreement: it is reported as unsupported, hence no audio codec and a count of 0.
  const Case cases[] = {
      {"h264 announced as h265", ps_fixtures::H264AacClip(), {.video_type = 0x24, .audio_type = 0x0F},
       engine::codec::CodecID_H264, engine::codec::CodecID_AAC, 1},
      {"aac announced as g711", ps_fixtures::H264AacClip(), {.audio_type = 0x90}, engine::codec::CodecID_H264,
       engine::codec::CodecID_AAC, 1},
      {"g711 announced as aac", ps_fixtures::H264G711Clip(), {.audio_type = 0x0F}, engine::codec::CodecID_H264,
       engine::codec::CodecID_PCMA, 1},
      {"audio nobody publishes", ps_fixtures::H264G711Clip(), {.audio_type = 0x92}, engine::codec::CodecID_H264,
       std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::EngineLogCapture logs;
    RunTest([&]() -> asio::awaitable<void> {
      PSConfig conf;
      conf.Publish = engine::EngineConfig().Publish;
      auto pub = NewPublisher(conf);
      CO_ASSERT(!co_await pub->Publish(StreamName("liar")));
      std::vector<Bytes> packets;
      // One counter runs across all packs, so the packets form a single unbroken sequence.
      uint16_t seq = 0;
      for (const auto& pack : ps_fixtures::PackStream(c.clip.frames, c.opt)) {
        for (const auto& payload : ps_fixtures::SplitPack(pack, ps_fixtures::kRtpPayload)) {
          packets.push_back(ps_fixtures::RtpPacket(seq++, 0, 41, payload));
        }
      }
      co_await FeedAll(*pub, packets);
      CO_ASSERT(pub->VideoTrack != nullptr);
      EXPECT_EQ(pub->VideoTrack->CodecID, c.video_codec);
      if (c.audio_codec) {
        CO_ASSERT(pub->AudioTrack != nullptr);
        EXPECT_EQ(pub->AudioTrack->CodecID, *c.audio_codec);
        EXPECT_TRUE(pub->GetConfig().PubAudio);
      } else {
        EXPECT_EQ(pub->AudioTrack, nullptr);
        EXPECT_FALSE(pub->GetConfig().PubAudio) << "the stream must not wait for audio";
        // The clip has many audio frames, yet the message may appear only once per stream.
        EXPECT_EQ(logs.Count("audio type not supported yet"), 1u);
      }
      EXPECT_EQ(logs.Count("stream type disagrees with data"), c.disagreements);
      co_await CloseStream(*pub);
    });
  }
}
