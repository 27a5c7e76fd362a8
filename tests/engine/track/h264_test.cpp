#include "engine/codec/h264.h"
#include "engine/track/g711.h"
#include "engine/track/h264.h"
#include "fake.h"
#include "support/engine_log_capture.h"
#include "support/hex.h"

#include <gtest/gtest.h>

#include <thread>

// Everything in a namespace of its own: unity builds join the files of this directory.
namespace h264_test_cases {

using namespace engine;
using namespace engine::track;
using testsupport::Hex;

namespace {
// Parameter sets libx264 wrote for 320x240 (ffmpeg 5.1).
const auto kSPS = Hex("6764000dacd94141fb011000000300100000030320f1429960");
const auto kPPS = Hex("68ebe3cb22c0");

std::vector<uint8_t> Nal(uint8_t header, size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> out = {header};
  for (size_t i = 1; i < n; ++i) out.push_back(uint8_t(seed + i * 13 % 251) | 0x10);  // no start codes inside
  return out;
}
std::vector<uint8_t> AnnexB(std::initializer_list<std::vector<uint8_t>> nals, bool short_codes = false) {
  std::vector<uint8_t> out;
  bool first = true;
  for (auto& n : nals) {
    if (!short_codes || first) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
    first = false;
  }
  return out;
}
std::vector<uint8_t> UnitBytes(const util::BLL& u) { return u.ToBytes(); }

struct H264Fixture : testing::Test {
  std::shared_ptr<fake::Publisher> pub = std::make_shared<fake::Publisher>();
  std::shared_ptr<H264> t = NewH264(pub);
  // The RTP and FLV views are built only for their readers.
  H264Fixture() {
    t->RTPReaders = 1;
    t->AVCCReaders = 1;
  }
  void Key(uint32_t pts, size_t idr = 100) {
    t->WriteAnnexB(pts, pts, util::Buffer::CopyOf(AnnexB({kSPS, kPPS, Nal(0x06, 10), Nal(0x65, idr)}, true)));
  }
  void Inter(uint32_t pts, size_t n = 50) { t->WriteAnnexB(pts, pts, util::Buffer::CopyOf(AnnexB({Nal(0x41, n)}))); }
};
}  // namespace

TEST_F(H264Fixture, ParameterSetsGiveTheSequenceHeaderAndTheFirstKeyFrameAnnounces) {
  testsupport::EngineLogCapture logs;
  Inter(0);
  Inter(3600);
  EXPECT_EQ(t->Current()->Value.Sequence, 0u);  // nothing kept before the key frame
  EXPECT_TRUE(pub->stream->added.empty());
  Key(7200);
  auto head = t->GetSequenceHead();
  ASSERT_TRUE(head);
  EXPECT_EQ((*head)[0], 0x17);
  EXPECT_EQ(std::vector<uint8_t>(head->begin() + 6, head->begin() + 9), std::vector<uint8_t>(kSPS.begin() + 1, kSPS.begin() + 4));
  EXPECT_EQ(t->SequenceHeadSeq, 1);
  EXPECT_EQ(t->GetSPSInfo().Width, 320u);
  EXPECT_EQ(t->GetSPSInfo().Height, 240u);
  const AVFrame* f = t->LastValue();
  EXPECT_TRUE(f->IFrame);
  EXPECT_EQ(f->Sequence, 0u);
  ASSERT_EQ(f->AUList.Len(), 2u);  // SEI + IDR; parameter sets are not units
  EXPECT_EQ(UnitBytes(f->AUList[1]), Nal(0x65, 100));
  EXPECT_EQ(t->IDRing.load(), t->Current()->Prev());
  ASSERT_EQ(pub->stream->added.size(), 1u);
  EXPECT_EQ(logs.Count("video track attached"), 1);
  EXPECT_NE(logs.Find("attach video track").find("\"width\":320"), std::string::npos);
  // AVCC view: 5-byte header then length-prefixed units.
  auto avcc = f->AVCC.ToBytes();
  EXPECT_EQ(std::vector<uint8_t>(avcc.begin(), avcc.begin() + 5), (std::vector<uint8_t>{0x17, 1, 0, 0, 0}));
  EXPECT_EQ(avcc.size(), 5 + 4 + 10 + 4 + 100);
  // Annex B view: the parameter sets first on a key frame.
  std::vector<uint8_t> annexb;
  util::VectorWriter w(annexb);
  f->WriteAnnexBTo(w);
  EXPECT_EQ(annexb, AnnexB({kSPS, kPPS, Nal(0x06, 10), Nal(0x65, 100)}));
  Inter(10800);
  EXPECT_FALSE(t->LastValue()->IFrame);
  EXPECT_EQ(t->LastValue()->AVCC.Front()[0], 0x27);

  // The same parameter sets before the next key frame: a new header by count, the same bytes.
  Key(14400);
  EXPECT_EQ(t->SequenceHeadSeq, 2);
  EXPECT_EQ(t->GetSequenceHead(), head);
  // Changed ones (another level) give another header.
  auto sps = kSPS;
  sps[3] = 0x1e;
  t->WriteAnnexB(18000, 18000, util::Buffer::CopyOf(AnnexB({sps, kPPS, Nal(0x65, 10)})));
  EXPECT_EQ(t->SequenceHeadSeq, 3);
  EXPECT_EQ((*t->GetSequenceHead())[8], 0x1e);
  EXPECT_EQ(t->GetParamaterSets()->Sets[0], sps);
}

// Audio and video of one source stamp their frames on one clock, but a video frame is complete
// later than the audio beside it (here a frame later): equal DTS still get equal time stamps, or
// readers that interleave by time hold every video frame back for the next audio frame.
TEST_F(H264Fixture, VideoContinuesTheTimeLineItsAudioStarted) {
  using namespace std::chrono_literals;
  auto audio = NewG711(pub, true);
  auto sound = [](const std::shared_ptr<G711>& a, uint32_t pts) {
    a->WriteRawBytes(pts, util::Buffer::CopyOf(std::vector<uint8_t>(160, 0xd5)));
    return a->LastValue()->Timestamp;
  };
  const auto start = sound(audio, 90000);
  std::this_thread::sleep_for(40ms);
  Key(90000);
  EXPECT_EQ(t->LastValue()->Timestamp, start);
  Inter(90000 + 3600);
  EXPECT_EQ(t->LastValue()->Timestamp, start + 40ms);
  EXPECT_EQ(sound(audio, 90000 + 3600), start + 40ms);
  // A track on a clock of its own (an RTP source starts its time stamps at random) starts where
  // the wall clock is, not 20 s away from its neighbours.
  const auto own = sound(NewG711(pub, false), 90000 + 20 * 90000);
  EXPECT_GE(own - start, 40ms);
  EXPECT_LT(own - start, 10s);
}

TEST_F(H264Fixture, LongUnitsBecomeFUAPackets) {
  Key(0, 4000);
  const AVFrame* f = t->LastValue();
  // SPS, PPS, SEI, then the 4,000-byte IDR as FU-A of 1400/1400/1199 unit bytes.
  ASSERT_EQ(f->RTP.size(), 6u);
  EXPECT_EQ(f->RTP[0].H264Type(), 7);
  EXPECT_EQ(f->RTP[1].H264Type(), 8);
  EXPECT_EQ(f->RTP[2].H264Type(), 6);
  size_t sizes[3];
  for (int i = 0; i < 3; ++i) {
    const RTPFrame& r = f->RTP[size_t(3 + i)];
    sizes[i] = r.PayloadLen() - 2;
    EXPECT_EQ(r.Prefix[0], 0x7c);  // NRI 3 | 28
    EXPECT_EQ(r.Prefix[1] & 0x1f, 5);
    EXPECT_EQ(bool(r.Prefix[1] & 0x80), i == 0);
    EXPECT_EQ(bool(r.Prefix[1] & 0x40), i == 2);
    EXPECT_EQ(r.Packet.Marker, i == 2);
    EXPECT_EQ(r.Packet.PayloadType, 96);
    EXPECT_EQ(r.Packet.SSRC, t->SSRC);
  }
  EXPECT_EQ(sizes[0], 1400u);
  EXPECT_EQ(sizes[1], 1400u);
  EXPECT_EQ(sizes[2], 1199u);
  // Fragments are views of the unit, not copies.
  EXPECT_EQ(f->RTP[3].Slices[0].data(), f->AUList[1].Front().data() + 1);
}

TEST_F(H264Fixture, RtpRoundTripThroughAnotherTrackWithReorderAndStapA) {
  Key(0, 3000);
  Inter(3600, 40);
  Inter(7200, 2500);
  auto pub2 = std::make_shared<fake::Publisher>();
  auto t2 = NewH264(pub2);
  std::vector<util::Buffer> wire;
  uint16_t seq = 100;
  for (const AVFrame* f : {&t->Current()->Move(-3)->Value, &t->Current()->Move(-2)->Value, &t->Current()->Move(-1)->Value}) {
    for (auto& r : f->RTP) {
      RTPFrame copy = r;
      copy.Packet.SequenceNumber = seq++;
      wire.push_back(copy.Marshal());
    }
  }
  std::swap(wire[4], wire[5]);  // out of order inside the key frame
  for (auto& raw : wire) {
    auto* item = t2->GetRTPFromPool();
    ASSERT_TRUE(item->Value.Unmarshal(raw).ok());
    t2->WriteRTP(item);
  }
  // STAP-A carrying two inter slices of the next frame.
  auto a = Nal(0x41, 30, 5), b = Nal(0x41, 20, 9);
  std::vector<uint8_t> stap = {0x80, 0xe0, 0, uint8_t(seq), 0, 0, 0x2a, 0x30, 0, 0, 0, 1, 0x18, 0, 30};
  stap.insert(stap.end(), a.begin(), a.end());
  stap.insert(stap.end(), {0, 20});
  stap.insert(stap.end(), b.begin(), b.end());
  auto* item = t2->GetRTPFromPool();
  ASSERT_TRUE(item->Value.Unmarshal(util::Buffer::CopyOf(stap)).ok());
  t2->WriteRTP(item);

  ASSERT_EQ(t2->Current()->Value.Sequence, 4u);
  for (int i = 0; i < 3; ++i) {
    const AVFrame& want = t->Current()->Move(i - 3)->Value;
    const AVFrame& got = t2->Current()->Move(i - 4)->Value;
    SCOPED_TRACE(i);
    EXPECT_EQ(got.IFrame, want.IFrame);
    EXPECT_EQ(got.PTS, want.PTS);
    ASSERT_EQ(got.AUList.Len(), want.AUList.Len());
    for (size_t u = 0; u < got.AUList.Len(); ++u) EXPECT_EQ(UnitBytes(got.AUList[u]), UnitBytes(want.AUList[u]));
    EXPECT_EQ(got.RTP.size(), want.RTP.size());
  }
  const AVFrame& stapped = t2->LastValue()[0];
  ASSERT_EQ(stapped.AUList.Len(), 2u);
  EXPECT_EQ(UnitBytes(stapped.AUList[0]), a);
  EXPECT_EQ(UnitBytes(stapped.AUList[1]), b);
  EXPECT_EQ(t2->GetSPSInfo().Width, 320u);
}

TEST_F(H264Fixture, LostPacketDropsFramesUntilTheNextKeyFrame) {
  testsupport::EngineLogCapture logs;
  Key(0);
  Inter(3600);
  Inter(7200);
  auto t2 = NewH264(std::make_shared<fake::Publisher>());
  uint16_t seq = 1;
  auto send = [&](const AVFrame& f, bool skip_first) {
    bool first = true;
    for (auto& r : f.RTP) {
      RTPFrame copy = r;
      copy.Packet.SequenceNumber = seq++;
      if (std::exchange(first, false) && skip_first) continue;
      RTPFrame parsed;
      parsed.Unmarshal(copy.Marshal());
      t2->WriteRTPPack(std::move(parsed));  // in order, as a publisher that sorts its packets
    }
  };
  send(t->Current()->Move(-3)->Value, false);
  send(t->Current()->Move(-2)->Value, true);  // its only packet is lost
  send(t->Current()->Move(-1)->Value, false);
  EXPECT_EQ(logs.Count("lost rtp packet"), 1);
  EXPECT_EQ(t2->Current()->Value.Sequence, 1u);  // only the key frame was kept
  Key(10800);
  send(t->LastValue()[0], false);
  EXPECT_EQ(t2->Current()->Value.Sequence, 2u);
  EXPECT_TRUE(t2->LastValue()->IFrame);
}

TEST_F(H264Fixture, FlvBodies) {
  testsupport::EngineLogCapture logs;
  codec::AVCDecoderConfigurationRecord rec;
  rec.AVCProfileIndication = 0x64;
  rec.AVCLevelIndication = 0x0d;
  rec.LengthSizeMinusOne = 1;  // 2-byte lengths
  rec.SPS = {kSPS};
  rec.PPS = {kPPS};
  auto body = [](std::vector<uint8_t> b) {
    util::BLL bll;
    bll.Push(util::Buffer::CopyOf(std::span<const uint8_t>(b).first(b.size() / 2)));
    bll.Push(util::Buffer::CopyOf(std::span<const uint8_t>(b).subspan(b.size() / 2)));
    return bll;
  };
  std::vector<uint8_t> head = {0x17, 0, 0, 0, 0};
  auto r = rec.Marshal();
  head.insert(head.end(), r.begin(), r.end());
  ASSERT_TRUE(t->WriteAVCC(0, body(head)).ok());
  EXPECT_EQ(t->nalulenSize, 2);
  EXPECT_EQ(t->SequenceHeadSeq, 1);

  auto idr = Nal(0x65, 300);
  std::vector<uint8_t> frame = {0x17, 1, 0, 0, 80, 0x01, 0x2c};  // composition time 80 ms, length 300
  frame.insert(frame.end(), idr.begin(), idr.end());
  ASSERT_TRUE(t->WriteAVCC(40, body(frame)).ok());
  const AVFrame* f = t->LastValue();
  EXPECT_TRUE(f->IFrame);
  EXPECT_EQ(f->DTS, 40 * 90);
  EXPECT_EQ(f->PTS, 120 * 90);
  EXPECT_EQ(f->Timestamp, std::chrono::milliseconds(40));
  ASSERT_EQ(f->AUList.Len(), 1u);
  EXPECT_EQ(UnitBytes(f->AUList[0]), idr);
  EXPECT_EQ(f->AVCC.ToBytes(), frame);  // the body itself is the FLV view

  EXPECT_TRUE(t->WriteAVCC(80, body({0x27, 1, 0, 0, 0})).Is(util::ErrShortWrite));
  EXPECT_EQ(logs.Count("AVCC data too short"), 1);
  EXPECT_FALSE(t->WriteAVCC(80, body({0x27, 1, 0, 0, 0, 0x7f, 0xff, 0x41})).ok());
  EXPECT_EQ(logs.Count("read nalu length error"), 1);
  EXPECT_TRUE(t->CurrentFrame().AUList.Empty());
  // Extended-header packet types other than sequence start and coded frames are ignored.
  EXPECT_TRUE(t->WriteAVCC(80, body({0x92, 'a', 'v', 'c', '1', 9})).ok());

  auto before = t->SequenceHeadSeq.load();
  EXPECT_FALSE(t->WriteAVCC(0, body({0x17, 0, 0, 0, 0, 1, 0x64, 0, 0x0d, 0xff, 0xe1, 0x00})).ok());
  EXPECT_EQ(logs.Count("H264 ParseSpsPps Error"), 1);
  EXPECT_TRUE(pub->stopped);
  EXPECT_EQ(t->SequenceHeadSeq, before);
}

}  // namespace h264_test_cases
