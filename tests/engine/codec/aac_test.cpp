/*
 * Pins the AAC configuration, ADTS header and FLV tag code to exact bytes. The same 345-byte ADTS
 * header is written in one test and parsed in another, so both directions must agree on one
 * layout.
 */
#include "engine/codec/aac.h"
#include "engine/codec/codec.h"
#include "engine/codec/flv.h"
#include "support/hex.h"

#include <gtest/gtest.h>

// Everything in a namespace of its own: unity builds join the files of this directory.
namespace aac_test_cases {

using namespace engine;
using namespace engine::codec;
using testsupport::Hex;

TEST(AudioSpecificConfigTest, ParseAndADTS) {
  AudioSpecificConfig asc;
  ASSERT_TRUE(asc.Parse(Hex("1210")).ok());  // LC, 44.1 kHz, stereo
  // 0x1210 is 00010 0100 0010 000 in bits: object type 2, sampling index 4, channels 2.
  EXPECT_EQ(asc.AudioObjectType, 2);
  EXPECT_EQ(asc.SamplingFrequencyIndex, 4);
  EXPECT_EQ(asc.ChannelConfiguration, 2);
  EXPECT_EQ(asc.SampleRate(), 44100u);
  EXPECT_EQ(asc.Marshal(), (std::array<uint8_t, 2>{0x12, 0x10}));
  // The first ADTS header of ffmpeg's AAC encoder for the same settings (345-byte frame).
  auto adts = asc.ToADTS(345 - 7);
  ASSERT_TRUE(adts.ok());
  EXPECT_EQ(std::vector<uint8_t>(adts->begin(), adts->end()), Hex("fff150802b3ffc"));
  EXPECT_TRUE(asc.Parse(Hex("12")).Is(ErrNotEnoughLen));
}

TEST(AudioSpecificConfigTest, ReservedValuesAreRefused) {
  // Each case spoils one value of a valid call. Channels have 3 bits and the flag has 1, so 9 and
  // 14 cannot fit; a 13-bit length ends at 8191.
  struct Case {
    const char* name;
    AudioSpecificConfig asc;
    size_t len;
  } cases[] = {
      {"channels 9", {2, 4, 9, {}}, 10},
      {"frame length flag 14", {2, 4, 2, {14, 0, 0}}, 10},
      {"sampling index 13", {2, 13, 2, {}}, 10},
      {"too long for 13 bits", {2, 4, 2, {}}, 8200},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t out[7];
    EXPECT_EQ(AudioSpecificConfigToADTS(c.asc, c.len, out).text(), "Reserved field.");
  }
}

TEST(ADTSTest, ParseHeaders) {
  auto h = ParseADTS(Hex("fff150802b3ffc"));
  ASSERT_TRUE(h.ok());
  // The header stores the object type minus one, so LC, type 2, reads as 1.
  EXPECT_EQ(h->ADTSFixedHeader.Profile, 1);
  EXPECT_EQ(h->ADTSFixedHeader.SamplingFrequencyIndex, 4);
  EXPECT_EQ(h->ADTSFixedHeader.ChannelConfiguration, 2);
  EXPECT_EQ(h->ADTSVariableHeader.FrameLength, 345);
  EXPECT_EQ(h->HeaderLength(), 7u);
  // fff0 instead of fff1 clears the "no CRC" bit, which adds two bytes to the header.
  auto crc = ParseADTS(Hex("fff050802b3ffc"));
  ASSERT_TRUE(crc.ok());
  EXPECT_EQ(crc->HeaderLength(), 9u);
  EXPECT_FALSE(ParseADTS(Hex("fff150802b3f")).ok());     // short
  EXPECT_FALSE(ParseADTS(Hex("aff150802b3ffc")).ok());   // no sync
  EXPECT_FALSE(ParseADTS(Hex("fff1508000dffc")).ok());   // length 6 < header
}

TEST(FLVTagTest, Framing) {
  FLVTag tag;
  tag.Build(FLV_TAG_TYPE_VIDEO, 0x01020304, 0x000a0b);
  // The timestamp's low 24 bits come first and its top byte last: 020304, then 01.
  EXPECT_EQ(std::vector<uint8_t>(tag.Header().begin(), tag.Header().end()),
            Hex("09000a0b02030401000000"));
  // The trailer counts the 11 header bytes too: 0x0a0b + 11 = 0x0a16.
  EXPECT_EQ(std::vector<uint8_t>(tag.Trailer().begin(), tag.Trailer().end()), Hex("00000a16"));
  EXPECT_EQ(FLVHeader[4], 0x05);
  EXPECT_EQ(RTMP_AVC_HEAD[6], 0x42);
}

}  // namespace aac_test_cases
