/*
 * Feeds hand-built ADTS, RTP and FLV-style bodies into the AAC, G.711 and Opus tracks and checks
 * the frames that come out. The three byte builders make the AAC input, and a fake publisher
 * stands in for the stream side. A write fills the track's current slot; once a frame is complete,
 * Current moves on and LastValue gives the finished one. The tests therefore read results through
 * LastValue, and use Current's sequence number to show whether a packet completed a frame.
 */
#include "engine/track/aac.h"
#include "engine/track/g711.h"
#include "engine/track/opus.h"
#include "fake.h"
#include "support/engine_log_capture.h"
#include "support/hex.h"

#include <gtest/gtest.h>

#include <fstream>

// Everything in a namespace of its own: unity builds join the files of this directory.
namespace aac_test_cases {

using namespace engine;
using namespace engine::track;
using testsupport::Hex;

namespace {
// An ADTS frame: the 7-byte header ffmpeg's AAC encoder wrote for 44.1 kHz stereo LC, with the
// frame length set for n payload bytes.
std::vector<uint8_t> Adts(size_t n, uint8_t fill = 0x21) {
  size_t len = n + 7;
  // The frame length counts the header too and is spread over three bytes: top 2 bits, middle 8,
  // low 3. For n = 338, len is 345, giving 0x80, 0x2b, 0x3f. The field has 13 bits, so n must stay
  // at or below 8184.
  std::vector<uint8_t> out = {0xff, 0xf1, 0x50, uint8_t(0x80 | (len >> 11)), uint8_t(len >> 3), uint8_t((len & 7) << 5 | 0x1f), 0xfc};
  out.insert(out.end(), n, fill);
  return out;
}
// Builds a version 2 packet with payload type 97, a fixed SSRC of 1 and a bare 12-byte header,
// big-endian throughout.
std::vector<uint8_t> Rtp(uint16_t seq, uint32_t ts, bool marker, std::vector<uint8_t> payload) {
  std::vector<uint8_t> out = {0x80, uint8_t((marker ? 0x80 : 0) | 97), uint8_t(seq >> 8), uint8_t(seq), uint8_t(ts >> 24), uint8_t(ts >> 16),
                              uint8_t(ts >> 8), uint8_t(ts), 0, 0, 0, 1};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
// RFC 3640 AU header section for AUs of the given sizes (13-bit size, 3-bit index 0).
std::vector<uint8_t> AuHeaders(std::initializer_list<size_t> sizes) {
  // The leading 16-bit field counts header bits, not bytes: two AUs give 32. Its high byte is
  // fixed at 0, so at most 15 sizes fit.
  std::vector<uint8_t> out = {0, uint8_t(sizes.size() * 16)};
  for (size_t s : sizes) {
    // A size of 338 becomes 0x0a, 0x90: 338 >> 5 is 10, and the low five bits, 18, shift up past
    // the 3-bit index.
    out.push_back(uint8_t(s >> 5));
    out.push_back(uint8_t((s & 0x1f) << 3));
  }
  return out;
}
}  // namespace

TEST(AACTest, AdtsGivesTheSequenceHeaderAndAnnounces) {
  testsupport::EngineLogCapture logs;
  auto pub = std::make_shared<fake::Publisher>();
  auto t = NewAAC(pub);
  t->RTPReaders = 1;  // the RTP and FLV views are built only for their readers
  t->AVCCReaders = 1;
  auto one = Adts(338);
  t->WriteADTS(90000, util::Buffer::CopyOf(one));
  auto head = t->GetSequenceHead();
  ASSERT_TRUE(head);
  // The last two bytes are the AAC config derived from the ADTS header: object type 2, rate index
  // 4 (44.1 kHz), 2 channels.
  EXPECT_EQ(*head, Hex("af001210"));
  EXPECT_EQ(t->SampleRate, 44100u);
  EXPECT_EQ(t->Channels, 2);
  EXPECT_EQ(t->AudioSpecificConfig.AudioObjectType, 2);
  ASSERT_EQ(pub->stream->added.size(), 1u);
  EXPECT_NE(logs.Find("audio track attached").find("\"sample rate\":44100"), std::string::npos);
  // This reference stays on the first frame; the checks after the second write have to call
  // LastValue again.
  const AVFrame& f = *t->LastValue();
  EXPECT_EQ(f.PTS, 90000);
  ASSERT_EQ(f.AUList.Len(), 1u);
  EXPECT_EQ(f.AUList.ByteLength, 338u);
  EXPECT_EQ(std::vector<uint8_t>(f.ADTS.Bytes().begin(), f.ADTS.Bytes().end()), std::vector<uint8_t>(one.begin(), one.begin() + 7));
  auto avcc = f.AVCC.ToBytes();
  EXPECT_EQ(avcc[0], 0xaf);
  EXPECT_EQ(avcc[1], 0x01);
  EXPECT_EQ(avcc.size(), 2u + 338);
  // The RTP view: one AU header section per packet, the AU cut at 1,400 bytes.
  ASSERT_EQ(f.RTP.size(), 1u);
  EXPECT_EQ(f.RTP[0].Prefix[0], 0x00);
  EXPECT_EQ(f.RTP[0].Prefix[1], 0x10);
  EXPECT_EQ((f.RTP[0].Prefix[2] << 5) | (f.RTP[0].Prefix[3] >> 3), 338);

  // Two ADTS frames in one write: both are units; the frame's ADTS header is rebuilt for them.
  auto two = Adts(100, 1);
  auto second = Adts(50, 2);
  two.insert(two.end(), second.begin(), second.end());
  t->WriteADTS(92048, util::Buffer::CopyOf(two));
  EXPECT_EQ(t->LastValue()->AUList.Len(), 2u);
  EXPECT_EQ(t->LastValue()->ADTS.Len(), 7u);
  // The second write carries the same config, so the sequence header is not counted as a new one.
  EXPECT_EQ(t->SequenceHeadSeq, 1);
}

TEST(AACTest, RtpWithTwoAUsAndAFragmentedAU) {
  auto t = NewAAC(std::make_shared<fake::Publisher>());
  // RTP packets carry no AAC config, so the sequence header goes in first.
  t->WriteSequenceHead(util::Buffer::CopyOf(Hex("af001210")));
  // ASSERT_TRUE leaves only this lambda on failure: the packet is not written, but the test goes
  // on.
  auto send = [&](std::vector<uint8_t> raw) {
    auto* item = t->GetRTPFromPool();
    ASSERT_TRUE(item->Value.Unmarshal(util::Buffer::CopyOf(raw)).ok());
    t->WriteRTP(item);
  };
  auto payload = AuHeaders({100, 120});
  payload.insert(payload.end(), 100, 0xaa);
  payload.insert(payload.end(), 120, 0xbb);
  send(Rtp(1, 44100, true, payload));
  const AVFrame& f = *t->LastValue();
  ASSERT_EQ(f.AUList.Len(), 2u);
  EXPECT_EQ(f.AUList[0].ByteLength, 100u);
  EXPECT_EQ(f.AUList[1].ToBytes(), std::vector<uint8_t>(120, 0xbb));
  EXPECT_EQ(f.PTS, 90000);  // 44,100 Hz clock to 90 kHz
  EXPECT_EQ(f.RTP.size(), 1u);

  // Each fragment repeats the size of the whole AU, 2000, while carrying just its own part: 1200
  // bytes, then 800.
  auto first = AuHeaders({2000});
  first.insert(first.end(), 1200, 0xcc);
  auto rest = AuHeaders({2000});
  rest.insert(rest.end(), 800, 0xdd);
  send(Rtp(2, 45124, false, first));
  // Still 1, from the two-AU packet: without the marker the fragment leaves the frame open.
  EXPECT_EQ(t->Current()->Value.Sequence, 1u);
  send(Rtp(3, 45124, true, rest));
  EXPECT_EQ(t->Current()->Value.Sequence, 2u);
  EXPECT_EQ(t->LastValue()->AUList.ByteLength, 2000u);
  // The last byte comes from the second packet, which shows that the parts were joined in order.
  EXPECT_EQ(t->LastValue()->AUList[0].ToBytes()[1999], 0xdd);
}

TEST(AACTest, RtpRefusals) {
  testsupport::EngineLogCapture logs;
  auto t = NewAAC(std::make_shared<fake::Publisher>());
  t->WriteSequenceHead(util::Buffer::CopyOf(Hex("af001210")));
  uint16_t seq = 1;
  // Sequence numbers run on without gaps, so what varies between calls is the payload and the
  // marker.
  auto send = [&](std::vector<uint8_t> payload, bool marker = true) {
    auto* item = t->GetRTPFromPool();
    ASSERT_TRUE(item->Value.Unmarshal(util::Buffer::CopyOf(Rtp(seq++, 1000, marker, payload))).ok());
    t->WriteRTP(item);
  };
  // 0x0141 splits into size 40 and index 1.
  send({0x00, 0x10, 0x01, 0x41, 9});  // index 1
  EXPECT_EQ(logs.Count("AU-index different than zero is not supported"), 1);
  send({0x00, 0x20, 0x00, 0x08, 0x00, 0x09, 9, 9});  // second AU with index delta 1
  EXPECT_EQ(logs.Count("AU-index-delta different than zero is not supported"), 1);
  send({0x00});                    // too short: ignored
  send({0x00, 0x00, 1, 2});         // no AU headers: nothing to take
  send({0x00, 0x10, 0xff});         // header section cut
  // None of the five packets above completed a frame.
  EXPECT_EQ(t->Current()->Value.Sequence, 0u);
  auto frag = AuHeaders({500});
  frag.insert(frag.end(), 300, 1);
  send(frag, false);
  auto frag2 = AuHeaders({500});
  frag2.insert(frag2.end(), 100, 1);
  send(frag2, true);  // 400 != 500
  EXPECT_EQ(logs.Count("fragmented AU size is not correct"), 1);
  EXPECT_EQ(t->Current()->Value.Sequence, 0u);
}

TEST(AACTest, G711AndOpusBodies) {
  testsupport::EngineLogCapture logs;
  auto g = NewG711(std::make_shared<fake::Publisher>(), true);
  EXPECT_EQ(g->Name, "pcma");
  EXPECT_EQ(g->PayloadType, 8);
  EXPECT_EQ(g->AVCCHead, std::vector<uint8_t>{0x72});
  util::BLL one;
  // Just the head byte, with no samples behind it.
  one.Push(util::Buffer::CopyOf(std::vector<uint8_t>{0x72}));
  EXPECT_TRUE(g->WriteAVCC(0, std::move(one)).Is(util::ErrShortWrite));
  EXPECT_EQ(logs.Count("AVCC data too short"), 1);
  std::vector<uint8_t> body(161, 0x55);
  body[0] = 0x72;
  util::BLL b;
  b.Push(util::Buffer::CopyOf(body));
  ASSERT_TRUE(g->WriteAVCC(20, std::move(b)).ok());
  // The head byte is dropped from the units but kept in AVCC, hence 160 against 161.
  EXPECT_EQ(g->LastValue()->AUList.ByteLength, 160u);
  EXPECT_EQ(g->LastValue()->AVCC.ByteLength, 161u);
  EXPECT_EQ(g->LastValue()->PTS, 20 * 90);
  auto u = NewG711(nullptr, false);
  EXPECT_EQ(u->Name, "pcmu");
  EXPECT_EQ(u->AVCCHead, std::vector<uint8_t>{0x82});

  auto o = NewOpus(std::make_shared<fake::Publisher>());
  EXPECT_EQ(o->SampleRate, 48000u);
  EXPECT_EQ(o->PayloadType, 111);
  util::BLL ob;
  ob.Push(util::Buffer::CopyOf(body));
  EXPECT_EQ(o->WriteAVCC(0, std::move(ob)).text(), "opus not support WriteAVCC");
  auto* item = o->GetRTPFromPool();
  // 0xef is the marker bit plus payload type 111, and 0x03c0 is time stamp 960; three payload
  // bytes follow the 12-byte header.
  std::vector<uint8_t> raw = {0x80, 0xef, 0, 1, 0, 0, 0x03, 0xc0, 0, 0, 0, 1, 0xfc, 1, 2};
  ASSERT_TRUE(item->Value.Unmarshal(util::Buffer::CopyOf(raw)).ok());
  o->WriteRTP(item);
  EXPECT_EQ(o->LastValue()->PTS, 1800);  // 960 ticks of 48 kHz
  EXPECT_EQ(o->LastValue()->AUList.ByteLength, 3u);
}

}  // namespace aac_test_cases
