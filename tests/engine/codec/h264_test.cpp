/*
 * Checks the H.264 helpers on byte strings whose correct reading is known beforehand. ParseSPS
 * gets SPS units captured from an encoder, cut versions of one of them, and units that SpsWriter
 * builds bit by bit to carry values no real stream should have. The bit reader below such parsing
 * is tested alone, as is the decoder configuration record, which is written, read back and then
 * damaged. The last test pins the codec names and lookup tables.
 */
#include "engine/codec/codec.h"
#include "engine/codec/golomb.h"
#include "engine/codec/h264.h"
#include "engine/util/io.h"
#include "support/hex.h"

#include <gtest/gtest.h>

// Everything in a namespace of its own: unity builds join the files of this directory.
namespace h264_test_cases {

using namespace engine;
using namespace engine::codec;
using testsupport::Hex;

// SPS bytes from libx264 (ffmpeg 5.1, -f h264) unless noted.
TEST(ParseSPSTest, RealStreams) {
  // Sizes follow from the macroblock counts: 20 by 15 blocks of 16 pixels give 320x240. CropBottom
  // counts units of two rows here, so 68 * 16 = 1088 less 4 * 2 gives 1080. For the interlaced
  // stream MbHeight counts field rows, so 18 * 16 * 2 = 576.
  struct Case {
    const char* name;
    std::string_view sps;
    uint32_t profile, level, mbw, mbh, crop_bottom, width, height;
  } cases[] = {
      {"high 320x240", "6764000dacd94141fb011000000300100000030320f1429960", 100, 13, 20, 15, 0, 320, 240},
      {"baseline 1920x1088 crop 4 -> 1080", "6742c028d900780227e5c044000003000400000300c83c60c920", 66, 40, 120, 68, 4,
       1920, 1080},
      {"high 1920x1080", "67640028acd940780227e5c044000003000400000300c83c60c658", 100, 40, 120, 68, 4, 1920, 1080},
      {"interlaced 720x576", "6764001eacd940b424d8088000000300800000190f8a14cb", 100, 30, 45, 18, 0, 720, 576},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SPSInfo info;
    auto sps = Hex(c.sps);
    ASSERT_TRUE(ParseSPS(sps, info).ok());
    EXPECT_EQ(info.ProfileIdc, c.profile);
    EXPECT_EQ(info.LevelIdc, c.level);
    EXPECT_EQ(info.MbWidth, c.mbw);
    EXPECT_EQ(info.MbHeight, c.mbh);
    EXPECT_EQ(info.CropBottom, c.crop_bottom);
    EXPECT_EQ(info.Width, c.width);
    EXPECT_EQ(info.Height, c.height);
  }
}

TEST(ParseSPSTest, TruncatedAtEveryLengthNeverGivesAWrongSize) {
  auto sps = Hex("6764000dacd94141fb011000000300100000030320f1429960");
  int failed = 0;
  for (size_t n = 0; n <= sps.size(); ++n) {
    SCOPED_TRACE(n);
    SPSInfo info;
    // A prefix may parse, but only if it already holds the size; what must not happen is success
    // with another width or height.
    if (ParseSPS(std::span(sps).first(n), info).ok()) {
      EXPECT_EQ(info.Width, 320u);  // the fields after the size (VUI) are not needed
      EXPECT_EQ(info.Height, 240u);
    } else {
      ++failed;
    }
  }
  // The lower bound makes sure the short prefixes really fail, since the checks above would also
  // pass for a loop that took the success branch each time.
  EXPECT_GE(failed, 8);
  // Cut after the size fields: the fields parsed so far are kept.
  SPSInfo info;
  // Four bytes hold the NAL header, the profile (0x64 = 100), the constraint flags and the level
  // (0x0d = 13), so reading stops at the first Exp-Golomb field.
  auto err = ParseSPS(std::span(sps).first(4), info);
  EXPECT_TRUE(err.Is(util::ErrUnexpectedEOF));
  EXPECT_EQ(info.ProfileIdc, 100u);
  EXPECT_EQ(info.LevelIdc, 13u);
}

namespace {
// Writes a baseline SPS field by field (ITU-T H.264 7.3.2.1.1).
struct SpsWriter {
  // NAL header, profile 66, constraint flags and level 30 are whole bytes; bits counts only what
  // is written after them.
  std::vector<uint8_t> out = {0x67, 66, 0, 30};
  int bits = 0;
  void Bit(int b) {
    // Bits go in from the highest down, and a new zero byte is opened at each multiple of eight,
    // so the unused tail of the last byte stays zero.
    if (bits % 8 == 0) out.push_back(0);
    if (b) out.back() |= uint8_t(0x80 >> (bits % 8));
    ++bits;
  }
  // Unsigned Exp-Golomb: v + 1 is written in binary after as many zeros as it has bits below its
  // top one. For v = 4 that is 5 = 101, so n = 2 and the output is 00101. The 64-bit type leaves
  // room for values a 32-bit field can't hold.
  void Ue(uint64_t v) {
    ++v;
    int n = 0;
    while ((v >> n) > 1) ++n;
    for (int i = 0; i < n; ++i) Bit(0);
    for (int i = n; i >= 0; --i) Bit(int((v >> i) & 1));
  }
  static std::vector<uint8_t> Make(uint64_t mbw, uint64_t mbh, uint64_t crop_left, uint64_t poc_cycle = 0) {
    SpsWriter w;
    w.Ue(0);  // id
    w.Ue(0);  // log2_max_frame_num_minus4
    // Picture order type 1 carries a cycle length, so a nonzero poc_cycle selects it. The offsets
    // that would follow the length are not written, which means a large count promises far more
    // data than there is.
    w.Ue(poc_cycle ? 1 : 0);
    if (poc_cycle) {
      w.Bit(0);
      w.Ue(0);
      w.Ue(0);
      w.Ue(poc_cycle);
    } else {
      w.Ue(0);
    }
    w.Ue(1);  // refs
    w.Bit(0);
    w.Ue(mbw - 1);
    w.Ue(mbh - 1);
    w.Bit(1);  // frame_mbs_only
    w.Bit(1);
    // The crop flag decides whether four offsets follow, in the order left, right, top, bottom;
    // only the left one is ever nonzero.
    w.Bit(crop_left ? 1 : 0);
    if (crop_left) {
      w.Ue(crop_left);
      w.Ue(0);
      w.Ue(0);
      w.Ue(0);
    }
    w.Bit(0);  // no VUI
    w.Bit(1);  // stop bit
    return w.out;
  }
};
}  // namespace

TEST(ParseSPSTest, AbsurdValuesAreRefused) {
  SPSInfo ok;
  // Proves first that the writer makes an SPS the parser accepts, so the refusals below come from
  // the values. A left crop of 2 takes 4 pixels: 320 - 4 = 316.
  ASSERT_TRUE(ParseSPS(SpsWriter::Make(20, 15, 2), ok).ok());
  EXPECT_EQ(ok.Width, 316u);
  // The crop row removes 8 * 2 = 16 pixels from a picture 16 wide, leaving nothing. In the last
  // row four zero bytes and the top bit of 0x40 make the 33 zeros.
  struct Case {
    const char* name;
    std::vector<uint8_t> sps;
  } cases[] = {
      {"width of 5000 macroblocks", SpsWriter::Make(5000, 15, 0)},
      {"height of 2^31 macroblocks", SpsWriter::Make(20, uint64_t(1) << 31, 0)},
      {"crop past the picture", SpsWriter::Make(1, 1, 8)},
      {"poc cycle of 100000", SpsWriter::Make(20, 15, 0, 100000)},
      {"33 leading zero bits", {0x67, 0x42, 0x00, 0x1e, 0x00, 0x00, 0x00, 0x00, 0x40}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SPSInfo info;
    EXPECT_TRUE(ParseSPS(c.sps, info).Is(ErrSPSInvalid));
  }
}

TEST(GolombBitReaderTest, CodesAndEmulationPrevention) {
  // 1 | 010 | 011 | 00100 | 00101 ... : ue 0,1,2,3,4
  std::vector<uint8_t> b = {0b10100110, 0b01000010, 0b10000000};
  GolombBitReader r(b);
  for (uint32_t want : {0u, 1u, 2u, 3u, 4u}) EXPECT_EQ(*r.ReadExponentialGolombCode(), want);
  // Signed codes map the unsigned values 1, 2 and 0 to +1, -1 and 0; the bits split as 010, 011,
  // 1.
  std::vector<uint8_t> se = {0b01001110};  // se: +1, -1, 0
  GolombBitReader s(se);
  EXPECT_EQ(*s.ReadSE(), 1);
  EXPECT_EQ(*s.ReadSE(), -1);
  EXPECT_EQ(*s.ReadSE(), 0);
  std::vector<uint8_t> escaped = {0x00, 0x00, 0x03, 0x01};
  GolombBitReader e(escaped);
  // The 0x03 after two zero bytes is dropped while reading, so four bytes yield just 24 bits and
  // the next read fails. With false as second argument the byte is kept and all 32 bits come back.
  EXPECT_EQ(*e.ReadBits(24), 0x000001u);
  EXPECT_FALSE(e.ReadBit().ok());
  GolombBitReader raw(escaped, false);
  EXPECT_EQ(*raw.ReadBits(32), 0x00000301u);
}

TEST(AVCDecoderConfigurationRecordTest, RoundTripAndBadInput) {
  AVCDecoderConfigurationRecord rec;
  rec.AVCProfileIndication = 0x64;
  rec.AVCLevelIndication = 0x0d;
  rec.SPS = {Hex("6764000dacd94141fb011000000300100000030320f1429960")};
  rec.PPS = {Hex("68ebe3cb22c0")};
  auto bytes = rec.Marshal();
  AVCDecoderConfigurationRecord back;
  auto used = back.Unmarshal(bytes);
  ASSERT_TRUE(used.ok());
  EXPECT_EQ(*used, bytes.size());
  EXPECT_EQ(back.SPS, rec.SPS);
  EXPECT_EQ(back.PPS, rec.PPS);
  // The record above never sets this field, so 3, meaning four-byte NAL lengths, is its default.
  EXPECT_EQ(back.LengthSizeMinusOne, 3);

  AVCDecoderConfigurationRecord bad;
  EXPECT_EQ(bad.Unmarshal(std::span(bytes).first(6)).error().text(), "not enough len");
  // Below seven bytes the error is a plain text one; from seven on, each cut must give the
  // sentinel that callers can compare with.
  for (size_t n = 7; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(bad.Unmarshal(std::span(bytes).first(n)).error().Is(ErrDecconfInvalid));
  }
  auto no_pps = bytes;
  // The SPS count is at offset 5 and its length at 6 and 7, so the PPS count follows the SPS
  // bytes. The call below also drops the last 8 bytes, the PPS length (2) and data (6), so the
  // input ends neatly at a count of zero.
  no_pps[5 + 3 + rec.SPS[0].size()] = 0;  // PPS count 0
  EXPECT_TRUE(bad.Unmarshal(std::span(no_pps).first(no_pps.size() - 8)).error().Is(ErrDecconfInvalid));
}

TEST(CodecConstantsTest, NamesAndTables) {
  EXPECT_EQ(VideoCodecName(7), "h264");
  EXPECT_EQ(VideoCodecName(12), "h265");
  EXPECT_EQ(VideoCodecName(13), "av1");
  EXPECT_EQ(VideoCodecName(1), "unknow");
  // Audio and video ids are separate number spaces: 7 is h264 above and pcma here.
  EXPECT_EQ(AudioCodecName(7), "pcma");
  EXPECT_EQ(AudioCodecName(8), "pcmu");
  EXPECT_EQ(AudioCodecName(10), "aac");
  EXPECT_EQ(AudioCodecName(12), "opus");
  EXPECT_EQ(AudioCodecName(3), "unknow");
  EXPECT_EQ(Codec2SoundFormat("aac"), 10);
  EXPECT_EQ(Codec2SoundFormat("pcmu"), 8);
  EXPECT_EQ(SoundRate(3), 44000u);
  EXPECT_EQ(SoundSize(1), "16Bit");
  EXPECT_EQ(SoundType(0), "Mono");
  EXPECT_EQ(FrameType(1), "keyframe (for AVC, a seekable frame)");
  EXPECT_EQ(SamplingFrequencies[4], 44100u);
  // The type is the low five bits: 0x65 & 0x1f = 5. Or puts the upper bits back: 0x60 | 7 = 0x67.
  EXPECT_EQ(H264NALUType::Parse(0x65).v, 5);
  EXPECT_EQ(H264NALUType{7}.Or(0x60), 0x67);
}

}  // namespace h264_test_cases
