#include "engine/codec/av1.h"
#include "engine/codec/codec.h"
#include "engine/codec/h265.h"
#include "engine/track/aac.h"
#include "engine/track/g711.h"
#include "engine/track/opus.h"
#include "engine/track/av1.h"
#include "engine/track/h265.h"
#include "fake.h"
#include "support/engine_log_capture.h"
#include "support/hex.h"

#include <gtest/gtest.h>

// Everything in a namespace of its own: unity builds join the files of this directory.
namespace codec_tracks_test_cases {

using namespace engine;
using namespace engine::track;
using testsupport::Hex;

namespace {
util::BLL Body(const std::vector<uint8_t>& b) {
  util::BLL bll;
  bll.Push(util::Buffer::CopyOf(b));
  return bll;
}
// libx265 320x240 parameter sets (ffmpeg 5.1).
const auto kVPS = Hex("40010c01ffff01600000030090000003000003003c959809");
const auto kSPS = Hex("42010101600000030090000003000003003ca00a080f165959a4932bc05a020000030002000003003210");
const auto kPPS = Hex("4401c172b46240");
// The sequence header OBU libaom-av1 wrote for 64x64 (ffmpeg 5.1, -f obu).
const auto kAV1Seq = Hex("0a0a00000002afff9b5f2008");
}  // namespace

TEST(SetStuffTest, ValuesAppliedInOrder) {
  auto pub = std::make_shared<fake::Publisher>();
  pub->settings.BufferTime = std::chrono::seconds(3);
  pub->settings.SpeedLimit = std::chrono::milliseconds(250);
  util::BytesPool pool(5);
  auto t = std::make_shared<Audio>();
  t->SetStuff(std::string("first"), uint8_t(99), std::vector<Stuff>{uint32_t(16000), pool, std::string("named")},
              common::TrackState::Offline, pub);
  EXPECT_EQ(t->Name, "named");
  EXPECT_EQ(t->PayloadType, 99);
  EXPECT_EQ(t->SampleRate, 16000u);
  EXPECT_TRUE(t->BytesPool == pool);
  EXPECT_EQ(t->GetState(), common::TrackState::Offline);
  EXPECT_EQ(t->BufferTime, std::chrono::seconds(3));
  EXPECT_EQ(t->流速控制.等待上限, std::chrono::milliseconds(250));
  EXPECT_EQ(t->GetRBSize(), Media::kInitialRingSize);
  EXPECT_EQ(t->SSRC, uint32_t(reinterpret_cast<uintptr_t>(t.get())));
  EXPECT_EQ(t->GetPublisher(), pub);
  // Every constructor brings its own 17-class pool unless one is given.
  auto h = NewH265(pub);
  EXPECT_EQ(h->BytesPool.Classes(), 17);
  auto shared = NewH265(pub, {pool});
  EXPECT_TRUE(shared->BytesPool == pool);
}

TEST(MediaPoolTest, GetFromPoolCopiesOnlyReusedBytes) {
  auto t = NewAAC(nullptr);
  auto owned = util::Buffer::CopyOf(std::vector<uint8_t>{1, 2, 3});
  EXPECT_EQ(t->GetFromPool(owned).data(), owned.data());  // a shell
  uint8_t scratch[] = {4, 5, 6};
  auto copy = t->GetFromPool(util::ReuseBuffer(scratch));
  EXPECT_NE(copy.data(), scratch);
  EXPECT_EQ(copy.Len(), 3u);
  EXPECT_EQ(copy[2], 6);
  scratch[2] = 9;  // the producer reuses its bytes: the track's copy is not affected
  EXPECT_EQ(copy[2], 6);
  auto* item = t->GetRTPFromPool();
  EXPECT_EQ(item->Value.Packet.Version, 2);
  EXPECT_EQ(item->Value.Packet.PayloadType, 97);
  EXPECT_EQ(item->Value.Packet.SSRC, t->SSRC);
  EXPECT_EQ(item->Value.Raw.Len(), 1460u);
  item->Recycle();
}

TEST(MediaRtpTest, WriteRTPPackTakesPacketsAsTheyCome) {
  auto t = NewG711(std::make_shared<fake::Publisher>(), true);
  auto pack = [&](uint16_t seq, std::vector<uint8_t> payload, uint8_t pad = 0) {
    std::vector<uint8_t> raw = {uint8_t(0x80 | (pad ? 0x20 : 0)), 8, uint8_t(seq >> 8), uint8_t(seq), 0, 0, 0, uint8_t(seq), 0xaa, 0xbb, 0xcc, 0xdd};
    raw.insert(raw.end(), payload.begin(), payload.end());
    if (pad) {
      raw.insert(raw.end(), pad - 1, 0);
      raw.push_back(pad);
    }
    RTPFrame f;
    ASSERT_TRUE(f.Unmarshal(util::Buffer::CopyOf(raw)).ok());
    t->WriteRTPPack(std::move(f));
  };
  pack(10, {1, 2, 3}, 4);
  EXPECT_EQ(t->LastValue()->AUList.ToBytes(), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(t->LastValue()->RTP[0].Packet.SSRC, t->SSRC);
  EXPECT_EQ(t->LastValue()->RTP[0].Packet.PaddingSize, 0);
  pack(13, {4});  // 11 and 12 lost: no waiting, counted
  EXPECT_EQ(t->DropCount, 2);
  EXPECT_EQ(t->lastSeq, 13);
  EXPECT_EQ(t->lastSeq2, 10);
  pack(14, {});  // empty payload: nothing written
  EXPECT_EQ(t->Current()->Value.Sequence, 2u);
}

TEST(H265TrackTest, SequenceHeaderAndFlvViews) {
  testsupport::EngineLogCapture logs;
  auto pub = std::make_shared<fake::Publisher>();
  auto t = NewH265(pub);
  auto head = *codec::BuildH265SeqHeaderFromVpsSpsPps(kVPS, kSPS, kPPS);
  ASSERT_TRUE(t->WriteAVCC(0, Body(head)).ok());
  EXPECT_EQ(t->SequenceHeadSeq, 1);
  EXPECT_EQ(t->GetSPSInfo().Width, 320u);
  EXPECT_EQ(t->GetParamaterSets()->Sets.size(), 3u);
  // An IDR in enhanced FLV: 0x91 'hvc1', composition time, length-prefixed units.
  std::vector<uint8_t> frame = {0x91, 'h', 'v', 'c', '1', 0, 0, 40, 0, 0, 0, 4, 0x26, 0x01, 0xaf, 0x11};
  ASSERT_TRUE(t->WriteAVCC(0, Body(frame)).ok());
  const AVFrame& f = *t->LastValue();
  EXPECT_TRUE(f.IFrame);
  EXPECT_EQ(f.PTS - f.DTS, 40 * 90);
  EXPECT_EQ(f.AUList[0].ToBytes(), (std::vector<uint8_t>{0x26, 0x01, 0xaf, 0x11}));
  ASSERT_EQ(pub->stream->added.size(), 1u);
  // Built from Annex B (for an FLV reader), the FLV view has the same 8-byte header form.
  t->AVCCReaders = 1;
  std::vector<uint8_t> au = {0, 0, 0, 1, 0x02, 0x01, 0xd0, 0x55};
  t->WriteAnnexB(90000 + 3600, 90000 + 3600, util::Buffer::CopyOf(au));
  auto avcc = t->LastValue()->AVCC.ToBytes();
  EXPECT_EQ(std::vector<uint8_t>(avcc.begin(), avcc.begin() + 5), (std::vector<uint8_t>{0xa1, 'h', 'v', 'c', '1'}));
  EXPECT_EQ(avcc.size(), 8u + 4 + 4);
  // A broken record stops the publisher.
  auto bad = head;
  bad[28] = 33;
  EXPECT_FALSE(t->WriteAVCC(0, Body(bad)).ok());
  EXPECT_EQ(logs.Count("H265 ParseVpsSpsPps Error"), 1);
  EXPECT_TRUE(pub->stopped.Is(codec::ErrHevc));
}

TEST(AV1TrackTest, FlvInRtpOutAndBack) {
  auto pub = std::make_shared<fake::Publisher>();
  auto t = NewAV1(pub);
  t->RTPReaders = 1;  // the RTP view is built only for its readers
  codec::AV1CodecConfigurationRecord rec;
  rec.ConfigOBUs = kAV1Seq;
  std::vector<uint8_t> head = {0x90, 'a', 'v', '0', '1'};
  auto r = rec.Marshal();
  head.insert(head.end(), r.begin(), r.end());
  ASSERT_TRUE(t->WriteAVCC(0, Body(head)).ok());
  EXPECT_EQ(t->GetSPSInfo().Width, 64u);
  EXPECT_EQ(t->SequenceHeader.MaxFrameHeight, 64u);
  ASSERT_EQ(t->GetParamaterSets()->Sets.size(), 2u);
  EXPECT_EQ(t->GetParamaterSets()->Sets[0], kAV1Seq);

  // A key frame: temporal delimiter, sequence header, a 3000-byte frame OBU.
  std::vector<uint8_t> frame = {0x91, 'a', 'v', '0', '1', 0x12, 0x00};
  frame.insert(frame.end(), kAV1Seq.begin(), kAV1Seq.end());
  std::vector<uint8_t> obu = {0x32, 0xb8, 0x17};  // OBU_FRAME, size 3000
  for (int i = 0; i < 3000; ++i) obu.push_back(uint8_t(i));
  frame.insert(frame.end(), obu.begin(), obu.end());
  ASSERT_TRUE(t->WriteAVCC(40, Body(frame)).ok());
  const AVFrame& f = *t->LastValue();
  EXPECT_TRUE(f.IFrame);
  ASSERT_EQ(f.AUList.Len(), 2u);  // the delimiter is not kept
  EXPECT_EQ(f.AUList[0].ToBytes(), kAV1Seq);
  EXPECT_EQ(f.AUList[1].ToBytes(), obu);
  ASSERT_GE(f.RTP.size(), 3u);
  EXPECT_TRUE(f.RTP[0].Prefix[0] & 0x08);  // N: a new coded video sequence
  EXPECT_TRUE(f.RTP.back().Packet.Marker);
  for (auto& p : f.RTP) EXPECT_LE(p.PayloadLen(), 1400u);

  auto t2 = NewAV1(std::make_shared<fake::Publisher>());
  uint16_t seq = 1;
  for (auto& p : f.RTP) {
    RTPFrame copy = p;
    copy.Packet.SequenceNumber = seq++;
    auto* item = t2->GetRTPFromPool();
    ASSERT_TRUE(item->Value.Unmarshal(copy.Marshal()).ok());
    t2->WriteRTP(item);
  }
  // The receiver made its decoder configuration from the in-band sequence header and rebuilt
  // the OBUs with their size fields.
  ASSERT_EQ(t2->Current()->Value.Sequence, 1u);
  EXPECT_EQ(t2->SequenceHeadSeq, 1);
  EXPECT_EQ(t2->Config.ConfigOBUs, kAV1Seq);
  const AVFrame& got = *t2->LastValue();
  EXPECT_TRUE(got.IFrame);
  ASSERT_EQ(got.AUList.Len(), 2u);
  EXPECT_EQ(got.AUList[0].ToBytes(), kAV1Seq);
  auto back = got.AUList[1].ToBytes();
  EXPECT_EQ(std::vector<uint8_t>(back.begin() + 3, back.end()), std::vector<uint8_t>(obu.begin() + 3, obu.end()));
  EXPECT_EQ(back[0], 0x32);
  EXPECT_EQ(pub->stream->added.size(), 1u);
}

}  // namespace codec_tracks_test_cases
