#include "engine/codec/av1.h"
#include "engine/codec/codec.h"
#include "support/hex.h"

#include <gtest/gtest.h>

#include <numeric>

// Everything in a namespace of its own: unity builds join the files of this directory.
namespace av1_test_cases {

using namespace engine;
using namespace engine::codec;
using testsupport::Hex;

namespace {
// A temporal delimiter, a sequence header (the 64x64 one libaom-av1 wrote through ffmpeg 5.1,
// -f obu) and a frame OBU of n payload bytes, all with size fields.
std::vector<std::vector<uint8_t>> TemporalUnit(size_t frame_bytes) {
  std::vector<uint8_t> frame = {0x32};  // OBU_FRAME, has_size
  uint8_t len[8];
  size_t l = PutLEB128(frame_bytes, len);
  frame.insert(frame.end(), len, len + l);
  for (size_t i = 0; i < frame_bytes; ++i) frame.push_back(uint8_t(i * 7));
  return {{0x12, 0x00}, Hex("0a0a00000002afff9b5f2008"), frame};
}

struct Collect : AV1PacketSink {
  std::vector<std::vector<uint8_t>> packets;
  void Begin(uint8_t agg) override { packets.push_back({agg}); }
  void Bytes(std::span<const uint8_t> b) override { packets.back().insert(packets.back().end(), b.begin(), b.end()); }
  void View(std::span<const uint8_t> b) override { Bytes(b); }
  void End(bool continues) override {
    if (continues) packets.back()[0] |= 0x40;
  }
};
}  // namespace

TEST(AV1Test, SequenceHeaderAndRecord) {
  auto tu = TemporalUnit(4);
  auto obu = ParseOBU(tu[1]);
  ASSERT_TRUE(obu.ok());
  EXPECT_EQ(obu->Type, OBUType::SequenceHeader);
  AV1SequenceHeader sh;
  ASSERT_TRUE(ParseAV1SequenceHeader(obu->Payload, sh).ok());
  EXPECT_EQ(sh.SeqProfile, 0);
  EXPECT_EQ(sh.MaxFrameWidth, 64u);
  EXPECT_EQ(sh.MaxFrameHeight, 64u);

  AV1CodecConfigurationRecord rec;
  rec.SeqLevelIdx0 = 8;
  rec.SeqTier0 = 1;
  rec.ConfigOBUs = tu[1];
  auto b = rec.Marshal();
  AV1CodecConfigurationRecord back;
  ASSERT_TRUE(back.Unmarshal(b).ok());
  EXPECT_EQ(back.SeqLevelIdx0, 8);
  EXPECT_EQ(back.SeqTier0, 1);
  EXPECT_EQ(back.ConfigOBUs, tu[1]);
  auto bad = b;
  bad[0] = 0x01;
  EXPECT_TRUE(back.Unmarshal(bad).Is(ErrInvalidMarker));
  bad[0] = 0x82;
  EXPECT_TRUE(back.Unmarshal(bad).Is(ErrInvalidVersion));
  bad = b;
  bad[3] = 0x20;
  EXPECT_TRUE(back.Unmarshal(bad).Is(ErrNonZeroReservedBits));
  EXPECT_TRUE(back.Unmarshal(std::span(b).first(3)).Is(ErrNotEnoughLen));
}

TEST(AV1Test, PacketiseThenDepacketiseAtManySizes) {
  for (size_t frame_bytes : {1u, 100u, 1390u, 1400u, 4000u, 20000u}) {
    for (size_t mtu : {8u, 50u, 1400u}) {
      SCOPED_TRACE(testing::Message() << frame_bytes << " / " << mtu);
      auto tu = TemporalUnit(frame_bytes);
      std::vector<std::span<const uint8_t>> obus(tu.begin(), tu.end());
      AV1Packetizer p;
      p.MTU = mtu;
      Collect c;
      ASSERT_TRUE(p.Packetize(obus, c).ok());
      ASSERT_FALSE(c.packets.empty());
      EXPECT_TRUE(c.packets[0][0] & 0x08);  // N: the unit starts with a sequence header
      for (auto& pkt : c.packets) EXPECT_LE(pkt.size(), mtu);
      AV1Depacketizer d;
      std::vector<std::vector<uint8_t>> got;
      for (auto& pkt : c.packets) {
        auto payload = util::Buffer::CopyOf(pkt);
        ASSERT_TRUE(d.Feed(payload, [&](const util::BLL& e) { got.push_back(e.ToBytes()); }).ok());
      }
      // The temporal delimiter is not sent; the others come back without their size fields.
      ASSERT_EQ(got.size(), 2u);
      auto seq = ParseOBU(tu[1]);
      EXPECT_EQ(got[0][0], 0x08);
      EXPECT_TRUE(std::equal(got[0].begin() + 1, got[0].end(), seq->Payload.begin(), seq->Payload.end()));
      auto frame = ParseOBU(tu[2]);
      EXPECT_EQ(got[1].size(), 1 + frame_bytes);
      EXPECT_TRUE(std::equal(got[1].begin() + 1, got[1].end(), frame->Payload.begin(), frame->Payload.end()));
    }
  }
}

TEST(AV1Test, DepacketiserRefusesBadPayloads) {
  AV1Depacketizer d;
  int out = 0;
  auto feed = [&](std::vector<uint8_t> b) { return d.Feed(util::Buffer::CopyOf(b), [&](const util::BLL&) { ++out; }); };
  EXPECT_FALSE(feed({0x00}).ok());
  EXPECT_FALSE(feed({0x00, 0x05, 0x08}).ok());        // length past payload
  EXPECT_FALSE(feed({0x00, 0xff, 0xff}).ok());        // LEB128 cut
  EXPECT_TRUE(feed({0x80, 0x02, 0x08, 0x00}).ok());   // continuation without a start: dropped
  EXPECT_EQ(out, 0);
  EXPECT_TRUE(feed({0x10, 0x08, 0x08}).ok());  // W=1: one element, no length field
  EXPECT_EQ(out, 1);
  EXPECT_TRUE(feed({0x20, 0x01, 0x08, 0x08, 0x00}).ok());  // W=2
  EXPECT_EQ(out, 3);
}

}  // namespace av1_test_cases
