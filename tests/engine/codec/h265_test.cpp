/*
 * Checks HEVC size parsing and the sequence header that carries VPS, SPS and PPS. The same three
 * encoder-made sets are built into a header, then read back in two ways: by a parser that returns
 * views into the header, and by the configuration record, which starts after the five leading
 * bytes and can be marshalled again. Damaged and cut copies of that header must be refused.
 */
#include "engine/codec/codec.h"
#include "engine/codec/h265.h"
#include "support/hex.h"

#include <gtest/gtest.h>

// Everything in a namespace of its own: unity builds join the files of this directory.
namespace h265_test_cases {

using namespace engine;
using namespace engine::codec;
using testsupport::Hex;

namespace {
// Parameter sets from libx265 (ffmpeg 5.1, -pix_fmt yuv420p -f hevc).
const auto kVPS = Hex("40010c01ffff01600000030090000003000003003c959809");
// The unit type sits in bits 1 to 6 of the first byte: 0x40, 0x42 and 0x44 give 32, 33 and 34 for
// VPS, SPS and PPS.
const auto kSPS = Hex("42010101600000030090000003000003003ca00a080f165959a4932bc05a020000030002000003003210");
const auto kPPS = Hex("4401c172b46240");
const auto kSPS1080 =
    Hex("420101016000000300900000030000030078a003c08010e596566924caf0168080000003008000000c84");
// With min-cu-size=16: coded 1920x1088 with a conformance window of 4 chroma rows.
const auto kSPS1088 =
    Hex("420101016000000300900000030000030078a003c0801107cb965664e4caf0168080000003008000000c84");
}  // namespace

TEST(ParseHevcSPSTest, RealStreams) {
  // Level is 30 times the level number, so 60 is 2.0 and 120 is 4.0. 1080 is not a multiple of 16,
  // so the third stream is coded with 1088 rows and crops 4 * 2 = 8 of them.
  struct Case {
    const char* name;
    std::vector<uint8_t> sps;
    uint32_t width, height, crop_bottom, level;
  } cases[] = {{"320x240", kSPS, 320, 240, 0, 60},
               {"1920x1080", kSPS1080, 1920, 1080, 0, 120},
               {"1920x1088 cropped to 1080", kSPS1088, 1920, 1080, 4, 120}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SPSInfo info;
    ASSERT_TRUE(ParseHevcSPS(c.sps, info).ok());
    EXPECT_EQ(info.Width, c.width);
    EXPECT_EQ(info.Height, c.height);
    EXPECT_EQ(info.CropBottom, c.crop_bottom);
    EXPECT_EQ(info.ProfileIdc, 1u);
    EXPECT_EQ(info.LevelIdc, c.level);
  }
  // The coded width ends in the byte at index 20, so none of these prefixes can give a size.
  for (size_t n = 0; n < 20; ++n) {
    SPSInfo info;
    EXPECT_FALSE(ParseHevcSPS(std::span(kSPS).first(n), info).ok()) << n;
  }
}

TEST(HevcSeqHeaderTest, BuildParseRoundTrip) {
  auto head = BuildH265SeqHeaderFromVpsSpsPps(kVPS, kSPS, kPPS);
  ASSERT_TRUE(head.ok());
  // 43 is 5 bytes of tag header, 23 of fixed record fields and 5 for each of the three arrays:
  // type (1), unit count (2) and unit length (2).
  EXPECT_EQ(head->size(), 43 + kVPS.size() + kSPS.size() + kPPS.size());
  // 0x90 sets the extended header bit with frame type 1 and packet type 0, the sequence start.
  EXPECT_EQ((*head)[0], 0x90);
  EXPECT_EQ(std::string(head->begin() + 1, head->begin() + 5), "hvc1");
  // Offset 26 is byte 21 of the record; its low two bits hold the NAL length size minus one, so 3
  // means four-byte lengths.
  EXPECT_EQ(((*head)[26] & 3) + 1, 4);

  auto sets = ParseVpsSpsPpsFromSeqHeaderWithoutMalloc(*head);
  ASSERT_TRUE(sets.ok());
  EXPECT_TRUE(std::equal(sets->vps.begin(), sets->vps.end(), kVPS.begin(), kVPS.end()));
  EXPECT_TRUE(std::equal(sets->sps.begin(), sets->sps.end(), kSPS.begin(), kSPS.end()));
  EXPECT_TRUE(std::equal(sets->pps.begin(), sets->pps.end(), kPPS.begin(), kPPS.end()));
  // The VPS starts at 28 + 5 = 33. As the spans point into head, it must live and stay unchanged
  // while they are used.
  EXPECT_EQ(sets->vps.data(), head->data() + 33);  // views, no copies

  HVCDecoderConfigurationRecord rec;
  auto used = rec.Unmarshal(std::span(*head).subspan(5));
  ASSERT_TRUE(used.ok());
  EXPECT_EQ(rec.GeneralProfileIdc, 1);
  EXPECT_EQ(rec.GeneralLevelIdc, 60);
  EXPECT_EQ(rec.ChromaFormat, 1);
  ASSERT_EQ(rec.Arrays.size(), 3u);
  EXPECT_EQ(rec.Arrays[1].NALUnitType, 33);
  EXPECT_EQ(rec.Arrays[1].NALUs[0], kSPS);
  // Marshalling what was read must reproduce the record byte for byte, which also covers fields
  // not compared above.
  auto again = rec.Marshal();
  EXPECT_TRUE(std::equal(again.begin(), again.end(), head->begin() + 5, head->end()));
}

TEST(HevcSeqHeaderTest, MalformedHeadersAreRefused) {
  auto good = *BuildH265SeqHeaderFromVpsSpsPps(kVPS, kSPS, kPPS);
  // Each row breaks one place: offset 27 is the array count, 28 the first array's type, 29 and 30
  // its unit count, 31 and 32 the unit length. A high length byte of 0xff claims at least 65280
  // bytes. The 32-byte row ends in the middle of that length.
  struct Case {
    const char* name;
    std::vector<uint8_t> h;
  } cases[] = {
      {"short", std::vector<uint8_t>(good.begin(), good.begin() + 32)},
      {"two arrays", [&] { auto h = good; h[27] = 2; return h; }()},
      {"sps first", [&] { auto h = good; h[28] = 33; return h; }()},
      {"two vps", [&] { auto h = good; h[30] = 2; return h; }()},
      {"vps length past end", [&] { auto h = good; h[31] = 0xff; return h; }()},
      {"cut in pps", std::vector<uint8_t>(good.begin(), good.end() - 1)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(ParseVpsSpsPpsFromSeqHeaderWithoutMalloc(c.h).error().Is(ErrHevc));
  }
  // n - 5 runs from zero to one byte short of the whole record, so an empty input is tried too.
  for (size_t n = 5; n < good.size(); ++n) {
    HVCDecoderConfigurationRecord rec;
    EXPECT_FALSE(rec.Unmarshal(std::span(good).subspan(5, n - 5)).ok()) << n;
  }
  // An SPS cut to 10 bytes makes the build itself fail, so no header is made around it.
  EXPECT_FALSE(BuildH265SeqHeaderFromVpsSpsPps(kVPS, std::span(kSPS).first(10), kPPS).ok());
}

}  // namespace h265_test_cases
