#include "engine/track/aac.h"
#include "engine/track/g711.h"
#include "engine/track/opus.h"
#include "engine/track/h264.h"
#include "engine/track/reader.h"
#include "fake.h"
#include "support/engine_log_capture.h"
#include "support/hex.h"

#include <gtest/gtest.h>

#include <thread>

// Everything in a namespace of its own: unity builds join the files of this directory.
namespace media_test_cases {

using namespace engine;
using namespace engine::track;
using testsupport::Hex;
using namespace std::chrono_literals;

namespace {
std::shared_ptr<G711> MakeAudio(std::shared_ptr<fake::Publisher> pub) { return NewG711(pub, true); }
void Raw(G711& t, uint32_t pts, size_t n = 160) { t.WriteRawBytes(pts, util::Buffer::CopyOf(std::vector<uint8_t>(n, 0xd5))); }
const AVFrame& Last(Media& t) { return *t.LastValue(); }
}  // namespace

TEST(MediaFlushTest, TimeLineFromDts) {
  auto pub = std::make_shared<fake::Publisher>();
  auto t = MakeAudio(pub);
  Raw(*t, 90000);
  const auto t0 = Last(*t).Timestamp;
  EXPECT_EQ(Last(*t).DeltaTime, 0u);
  EXPECT_GE(t0.count(), 0);
  Raw(*t, 90000 + 3600);
  EXPECT_EQ(Last(*t).Timestamp - t0, 40ms);
  EXPECT_EQ(Last(*t).DeltaTime, 40u);
  EXPECT_EQ(Last(*t).Sequence, 1u);
  ASSERT_EQ(pub->stream->added.size(), 1u);  // G.711 announces after its first frame
}

TEST(MediaFlushTest, BackOnlineContinuesAfterTheLastFrame) {
  testsupport::EngineLogCapture logs;
  auto pub = std::make_shared<fake::Publisher>();
  auto t = MakeAudio(pub);
  Raw(*t, 500000);
  Raw(*t, 503600);
  const int64_t before_dts = Last(*t).DTS, before_pts = Last(*t).PTS;
  const auto before_ts = Last(*t).Timestamp;
  t->SetState(common::TrackState::Offline);
  Raw(*t, 0);  // the publisher came back with its clock restarted
  EXPECT_EQ(t->GetState(), common::TrackState::Online);
  EXPECT_EQ(Last(*t).DTS, before_dts + 900);
  EXPECT_EQ(Last(*t).PTS, before_pts + 900);
  // Without a publisher time line the time stamp follows the DTS: 900 ticks later.
  EXPECT_EQ(Last(*t).Timestamp - before_ts, 10ms);
  EXPECT_EQ(logs.Count("track back online"), 1);
  Raw(*t, 3600);  // later frames are shifted by the same offset
  EXPECT_EQ(Last(*t).DTS, before_dts + 3600);
  EXPECT_EQ(Last(*t).DeltaTime, 30u);
}

TEST(MediaFlushTest, DtsJumpBeyondTenSecondsIsAbsorbed) {
  testsupport::EngineLogCapture logs;
  auto t = MakeAudio(std::make_shared<fake::Publisher>());
  Raw(*t, 1000);
  Raw(*t, 1000 + 900000);  // exactly 10 s: kept
  EXPECT_EQ(Last(*t).DTS, 901000);
  EXPECT_EQ(logs.Count("track dts reset"), 0);
  Raw(*t, 901000 + 900001);  // beyond
  EXPECT_EQ(Last(*t).DTS, 901000 + 900);
  EXPECT_EQ(logs.Count("track dts reset"), 1);
  auto line = logs.Find("track dts reset");
  EXPECT_NE(line.find("\"delta1\":900001"), std::string::npos);
  EXPECT_NE(line.find("\"delta2\":900001"), std::string::npos);
  // The offset is the whole jump: the next frame lands 3,600 after the frame before the jump.
  Raw(*t, 901000 + 900001 + 3600);
  EXPECT_EQ(Last(*t).DTS, 901000 + 3600);
  EXPECT_EQ(Last(*t).DeltaTime, 30u);
}

TEST(MediaFlushTest, ThirtyTwoBitWrapKeepsTheTimeLineGoing) {
  testsupport::EngineLogCapture logs;
  auto t = MakeAudio(std::make_shared<fake::Publisher>());
  uint32_t pts = 0xffffffffu - 3600;
  Raw(*t, pts);
  auto prev = Last(*t).Timestamp;
  std::vector<uint32_t> steps;
  for (int i = 1; i <= 6; ++i) {
    Raw(*t, pts += 3600);  // wraps past 2^32 at the third frame
    steps.push_back(uint32_t((Last(*t).Timestamp - prev) / 1ms));
    prev = Last(*t).Timestamp;
  }
  // The wrap is a jump like any other: absorbed, 10 ms for the frame at the wrap.
  EXPECT_EQ(steps, (std::vector<uint32_t>{40, 10, 30, 40, 40, 40}));
  EXPECT_EQ(logs.Count("track dts reset"), 1);
}

TEST(MediaFlushTest, SpeedLimit) {
  auto pub = std::make_shared<fake::Publisher>();
  pub->settings.SpeedLimit = 1s;
  auto t = MakeAudio(pub);
  Raw(*t, 0);
  EXPECT_EQ(t->TakeSpeedDelay(), 0ns);
  Raw(*t, 3 * 90000);  // 3 s ahead of the wall clock
  EXPECT_EQ(t->TakeSpeedDelay(), 1s);
  EXPECT_EQ(t->TakeSpeedDelay(), 0ns);
  Raw(*t, 3 * 90000 + 3600);
  EXPECT_EQ(t->TakeSpeedDelay(), 1s);
  auto off = MakeAudio(std::make_shared<fake::Publisher>());  // SpeedLimit 0: no pacing
  Raw(*off, 0);
  Raw(*off, 3 * 90000);
  EXPECT_EQ(off->TakeSpeedDelay(), 0ns);
}

TEST(MediaFlushTest, StatisticsPerSecond) {
  auto t = MakeAudio(std::make_shared<fake::Publisher>());
  auto deadline = std::chrono::steady_clock::now() + 5s;
  uint32_t pts = 0;
  int frames = 0;
  while (t->GetFPS() == 0 && std::chrono::steady_clock::now() < deadline) {
    Raw(*t, pts += 720, 100);
    ++frames;
    std::this_thread::yield();
  }
  EXPECT_GT(t->GetFPS(), 0);
  EXPECT_GT(t->GetBPS(), 0);
  EXPECT_LE(t->GetBPS(), frames * 100);
  EXPECT_GE(t->LastWriteTime(), common::WallClock::now() - 10s);
  t->SnapForJson();
  auto json = t->MarshalJSON();
  EXPECT_NE(json.find("\"Name\":\"pcma\""), std::string::npos);
  EXPECT_NE(json.find("\"RawSize\":100"), std::string::npos);
}

TEST(MediaPacketizeTest, PayloadTooLargeStopsTheFramesPackets) {
  testsupport::EngineLogCapture logs;
  auto pub = std::make_shared<fake::Publisher>();
  auto t = std::make_shared<Audio>();  // the default audio packetiser: one packet per unit
  t->SetStuff(std::string("raw"), uint8_t(100), uint32_t(16000), pub);
  t->RTPReaders = 1;
  t->AVCCReaders = 1;
  t->WriteRawBytes(0, util::Buffer::CopyOf(std::vector<uint8_t>(1460, 1)));
  EXPECT_EQ(Last(*t).RTP.size(), 1u);
  EXPECT_EQ(Last(*t).RTP[0].Packet.Marker, true);
  t->WriteRawBytes(1800, util::Buffer::CopyOf(std::vector<uint8_t>(1500, 1)));
  EXPECT_TRUE(Last(*t).RTP.empty());
  EXPECT_EQ(logs.Count("rtp payload write error"), 1);
  EXPECT_EQ(logs.Count("rtp payload"), 1);
  EXPECT_NE(logs.Find("rtp payload").find("\"len\":1500"), std::string::npos);
  EXPECT_EQ(Last(*t).RTP.size(), 0u);
  EXPECT_EQ(Last(*t).AVCC.ByteLength, 1500u);  // the FLV view is still there
}

TEST(MediaPacketizeTest, TimestampsInTheTrackClock) {
  auto t = NewG711(std::make_shared<fake::Publisher>(), false);
  t->RTPReaders = 1;
  Raw(*t, 90000);
  EXPECT_EQ(Last(*t).RTP[0].Packet.Timestamp, 8000u);
  EXPECT_EQ(Last(*t).RTP[0].Packet.PayloadType, 0);
  Raw(*t, 180000, 2000);  // longer than 1,400: cut
  ASSERT_EQ(Last(*t).RTP.size(), 2u);
  EXPECT_EQ(Last(*t).RTP[0].PayloadLen(), 1400u);
  EXPECT_EQ(Last(*t).RTP[1].PayloadLen(), 600u);
  EXPECT_TRUE(Last(*t).RTP[1].Packet.Marker);
}

TEST(MediaPacketizeTest, ViewsCanBeSwitchedOff) {
  common::EnableRTP = false;
  auto t = MakeAudio(std::make_shared<fake::Publisher>());
  t->RTPReaders = 1;
  t->AVCCReaders = 1;
  Raw(*t, 0);
  EXPECT_TRUE(Last(*t).RTP.empty());
  EXPECT_FALSE(Last(*t).AVCC.Empty());
  common::EnableRTP = true;
  common::EnableAVCC = false;
  Raw(*t, 900);
  EXPECT_TRUE(Last(*t).AVCC.Empty());
  common::EnableAVCC = true;
}

// The FLV form costs every frame only while someone plays it; a reader of a frame written
// before gets the same bytes built for it.
TEST(MediaPacketizeTest, FLVFormIsBuiltOnlyWhileItHasReaders) {
  auto t = MakeAudio(std::make_shared<fake::Publisher>());
  Raw(*t, 0);
  const AVFrame& before = Last(*t);
  EXPECT_TRUE(before.AVCC.Empty());
  AVFrame formed;
  t->FormAVCC(before, formed);
  EXPECT_FALSE(formed.AVCC.Empty());
  t->AVCCReaders = 1;
  Raw(*t, 900);
  EXPECT_EQ(Last(*t).AVCC.ToBytes(), formed.AVCC.ToBytes());
  t->AVCCReaders = 0;
  Raw(*t, 1800);
  EXPECT_TRUE(Last(*t).AVCC.Empty());
}

namespace {
struct GopFixture {
  std::shared_ptr<fake::Publisher> pub = std::make_shared<fake::Publisher>();
  std::shared_ptr<H264> t;
  std::shared_ptr<G711> audio;
  uint32_t pts = 0;
  explicit GopFixture(std::chrono::nanoseconds buffer) {
    pub->settings.BufferTime = buffer;
    audio = NewG711(pub, true);
    pub->audio = audio.get();
    t = NewH264(pub);
    // libx264 320x240 parameter sets.
    t->WriteSliceBytes(util::Buffer::CopyOf(Hex("6764000dacd94141fb011000000300100000030320f1429960")));
    t->WriteSliceBytes(util::Buffer::CopyOf(Hex("68ebe3cb22c0")));
  }
  // One frame every 40 ms by the publisher's clock (FLV time stamps).
  void Frame(bool key) {
    std::vector<uint8_t> body = {uint8_t(key ? 0x17 : 0x27), 1, 0, 0, 0, 0, 0, 0, 2, uint8_t(key ? 0x65 : 0x41), 0x88};
    util::BLL b;
    b.Push(util::Buffer::CopyOf(body));
    t->WriteAVCC(pts / 90, std::move(b));
    pts += 3600;
  }
};
}  // namespace

TEST(MediaRingTest, NoBufferTimeKeepsOneGopAndShrinksToIt) {
  GopFixture g(0s);
  for (int gop = 0; gop < 60; ++gop) {
    g.Frame(true);
    for (int i = 0; i < 24; ++i) g.Frame(false);
  }
  EXPECT_EQ(g.t->GOP, 25);
  EXPECT_EQ(g.t->HistoryRing.load(), nullptr);
  // Grown to hold the group with its key frame, never more than 12 frames beyond it (it shrinks
  // by 5 at each key frame while 13 or more remain).
  EXPECT_GE(g.t->Size.load() - 25, 1);
  EXPECT_LE(g.t->Size.load() - 25, 12);
  EXPECT_EQ(g.t->Size.load(), g.t->Current()->Len());
  // The audio track was told about every key frame.
  EXPECT_EQ(g.audio->IDRing.load(), g.audio->Current());
}

namespace {
// Frames in the ring that still hold units, and the sequence of the oldest of them.
std::pair<int, uint32_t> HeldFrames(Media& t) {
  int n = 0;
  uint32_t oldest = UINT32_MAX;
  t.Current()->Do([&](const AVFrame& f) {
    if (f.AUList.Empty()) return;
    ++n;
    oldest = std::min(oldest, f.Sequence);
  });
  return {n, oldest};
}
}  // namespace

// Without readers nothing before the newest key frame can be read again: its units are released
// at once. A reader on the track keeps everything until the writer comes round.
TEST(MediaRingTest, UnitsBeforeTheNewestKeyFrameAreReleasedWhileNobodyReads) {
  GopFixture g(0s);
  auto frame = [&](bool key) {
    g.audio->WriteRawBytes(g.pts, util::Buffer::CopyOf(std::vector<uint8_t>(320, 0xd5)));
    g.Frame(key);
  };
  for (int gop = 0; gop < 3; ++gop) {
    frame(true);
    for (int i = 0; i < 24; ++i) frame(false);
  }
  frame(true);
  for (int i = 0; i < 5; ++i) frame(false);
  auto [held, oldest] = HeldFrames(*g.t);
  EXPECT_EQ(held, 6);  // the key frame and the five after it
  EXPECT_EQ(oldest, g.t->IDRing.load()->Value.Sequence);
  EXPECT_TRUE(g.t->LastValue()->AUList.Len() > 0);
  // The audio beside it likewise: nothing older than its frame at the video key frame.
  EXPECT_EQ(HeldFrames(*g.audio).second, g.audio->IDRing.load()->Value.Sequence);

  AVRingReader reader(g.t, log::Logger());
  g.Frame(true);
  for (int i = 0; i < 5; ++i) g.Frame(false);
  auto [kept, from] = HeldFrames(*g.t);
  EXPECT_EQ(kept, 12);  // the group before is kept for the reader
  EXPECT_LT(from, g.t->IDRing.load()->Value.Sequence);
}

// With buffertime the frames from the oldest kept key frame on stay readable.
TEST(MediaRingTest, BufferTimeKeepsItsHistoryWhenNobodyReads) {
  GopFixture g(2s);
  for (int gop = 0; gop < 6; ++gop) {  // 1 s groups
    g.Frame(true);
    for (int i = 0; i < 24; ++i) g.Frame(false);
  }
  auto [held, oldest] = HeldFrames(*g.t);
  ASSERT_NE(g.t->HistoryRing.load(), nullptr);
  EXPECT_EQ(oldest, g.t->HistoryRing.load()->Value.Sequence);
  EXPECT_EQ(uint32_t(held), g.t->LastValue()->Sequence - oldest + 1);
}

TEST(MediaRingTest, LongGopGrowsTheRingInsteadOfOverwritingTheKeyFrame) {
  testsupport::EngineLogCapture logs(true);
  GopFixture g(0s);
  g.Frame(true);
  for (int i = 0; i < 300; ++i) g.Frame(false);
  EXPECT_GE(g.t->Size.load(), 301);
  EXPECT_EQ((g.t->Size.load() - Media::kInitialRingSize) % 5, 0);
  EXPECT_TRUE(g.t->IDRing.load()->Value.IFrame);
  EXPECT_EQ(g.t->IDRing.load()->Value.Sequence, 0u);
  EXPECT_GE(logs.Count("resize"), 9);
}

TEST(MediaRingTest, BufferTimeKeepsKeyFramesBackToTheWindow) {
  GopFixture g(5s);
  for (int gop = 0; gop < 20; ++gop) {  // 1 s groups for 20 s
    g.Frame(true);
    for (int i = 0; i < 24; ++i) g.Frame(false);
  }
  auto* history = g.t->HistoryRing.load();
  ASSERT_NE(history, nullptr);
  EXPECT_TRUE(history->Value.IFrame);
  auto span = g.t->LastValue()->Timestamp - history->Value.Timestamp;
  EXPECT_LE(span, 6s);
  EXPECT_GE(span, 5s);
  EXPECT_GE(g.t->IDRList.Length, 5);
  EXPECT_LE(g.t->IDRList.Length, 7);
  // Every listed key frame is still in the ring.
  for (auto* n = history; n != g.t->Current(); n = n->Next()) EXPECT_FALSE(n->Value.IsDiscarded());
  EXPECT_EQ(g.t->Size.load(), g.t->Current()->Len());
}

TEST(MediaRtpTest, ReorderWindowDeliversInSequence) {
  auto t = NewG711(std::make_shared<fake::Publisher>(), true);
  auto send = [&](uint16_t seq) {
    auto* item = t->GetRTPFromPool();
    std::vector<uint8_t> raw = {0x80, 8, uint8_t(seq >> 8), uint8_t(seq), 0, 0, uint8_t(seq >> 8), uint8_t(seq), 0, 0, 0, 9,
                                uint8_t(seq), 2, 3};
    ASSERT_TRUE(item->Value.Unmarshal(util::Buffer::CopyOf(raw)).ok());
    t->WriteRTP(item);
  };
  send(1);
  EXPECT_EQ(t->Current()->Value.Sequence, 1u);
  send(3);
  EXPECT_EQ(t->Current()->Value.Sequence, 1u);  // parked
  send(2);
  EXPECT_EQ(t->Current()->Value.Sequence, 3u);
  EXPECT_EQ(t->Current()->Prev()->Value.AUList[0].Front()[0], 3);
  EXPECT_EQ(t->Current()->Prev()->Prev()->Value.AUList[0].Front()[0], 2);
  EXPECT_EQ(t->LastValue()->RTP[0].Packet.SSRC, t->SSRC);
  send(2);  // late repeat: dropped
  EXPECT_EQ(t->Current()->Value.Sequence, 3u);
  send(5);
  send(6);  // 4 never comes: parked until the window passes it
  EXPECT_EQ(t->Current()->Value.Sequence, 3u);
}

TEST(MediaBoundsTest, SourcesThatNeverEndAreBounded) {
  testsupport::EngineLogCapture logs;
  GopFixture g(0s);
  g.Frame(true);
  for (int i = 0; i < Media::kMaxRingSize + 100; ++i) g.Frame(false);  // no second key frame ever
  EXPECT_LE(g.t->Size.load(), Media::kMaxRingSize + 5);
  EXPECT_EQ(g.t->IDRing.load(), nullptr);
  EXPECT_EQ(logs.Count("ring full, key frame given up"), 1);
  g.Frame(true);  // the next key frame is protected again
  EXPECT_NE(g.t->IDRing.load(), nullptr);

  // RTP packets of one time stamp without a marker bit, forever.
  auto t = NewH264(std::make_shared<fake::Publisher>());
  for (size_t i = 0; i <= Media::kMaxFramePackets; ++i) {
    auto* item = t->GetRTPFromPool();
    std::vector<uint8_t> raw = {0x80, 96, uint8_t(i >> 8), uint8_t(i), 0, 0, 0, 1, 0, 0, 0, 1, 0x06, 1, 2};
    ASSERT_TRUE(item->Value.Unmarshal(util::Buffer::CopyOf(raw)).ok());
    t->WriteRTPPack(std::move(item->Value));
    item->Value.Clear();
    item->Recycle();
  }
  EXPECT_LT(t->CurrentFrame().RTP.size(), Media::kMaxFramePackets);
  EXPECT_EQ(logs.Count("frame too large"), 1);
}

TEST(MediaBoundsTest, DisposedTrackKeepsNothing) {
  auto t = NewG711(std::make_shared<fake::Publisher>(), true);
  Raw(*t, 0);
  t->Dispose();
  for (int i = 1; i < 10; ++i) Raw(*t, uint32_t(i) * 160);
  EXPECT_TRUE(t->CurrentFrame().AUList.Empty());
  EXPECT_EQ(t->CurrentFrame().Sequence, 1u);
}

}  // namespace media_test_cases
