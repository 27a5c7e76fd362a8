/*
 * Checks the functions that pick a track from a stream type and the first bytes of a frame. They
 * are called directly with small hand-made frames, without a publisher or demuxer, and each test
 * walks a table of inputs and expected choices. Together the tables fix which wins when the type
 * and the data contradict each other.
 */
#include "plugins/ps/stream_type.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace plugins::ps;

TEST(StreamTypeTest, VideoTrackChoice) {
  struct Case {
    std::string name;
    uint8_t type;
    std::vector<uint8_t> frame;
    bool track;
    uint8_t codec_id;
    bool sniffed;
    uint8_t nal_type;
  };
  // For unlisted types the byte after the start code decides. Its low five bits are the H.264 NAL
  // type: 0x65 gives 5 and 0x67 gives 7, both taken as H.264, while 0x40 gives 0 and 0x0A gives
  // 10, which are taken as H.265. The second row shows that a listed type is not overruled by a
  // lone slice.
  const std::vector<Case> cases = {
      {"h264 by type", 0x1B, {}, true, kCodecIDH264, false, 0},
      {"h265 by type", 0x24, {0, 0, 0, 1, 0x65}, true, kCodecIDH265, false, 0},
      {"unlisted, h264 idr", 0x10, {0, 0, 0, 1, 0x65, 0x88}, true, kCodecIDH264, true, 5},
      {"unlisted, h264 slice", 0x00, {0, 0, 0, 1, 0x41}, true, kCodecIDH264, true, 1},
      {"unlisted, h264 sps", 0x80, {0, 0, 0, 1, 0x67}, true, kCodecIDH264, true, 7},
      {"unlisted, h264 aud", 0x80, {0, 0, 0, 1, 0x09}, true, kCodecIDH264, true, 9},
      {"unlisted, h265 vps", 0x80, {0, 0, 0, 1, 0x40, 0x01}, true, kCodecIDH265, true, 0},
      {"unlisted, nal type 10", 0x80, {0, 0, 0, 1, 0x0A}, true, kCodecIDH265, true, 10},
      {"unlisted, too short to sniff", 0x80, {0, 0, 0, 1}, false, 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ChooseVideoTrack(c.type, c.frame);
    ASSERT_EQ(got.has_value(), c.track);
    // Without a choice there is nothing to compare, and reading through got would be undefined.
    if (!got) continue;
    EXPECT_EQ(got->codec_id, c.codec_id);
    EXPECT_EQ(got->sniffed, c.sniffed);
    EXPECT_EQ(got->nal_type, c.nal_type);
  }
}

TEST(StreamTypeTest, AudioTrackChoice) {
  using Action = AudioTrackChoice::Action;
  struct Case {
    std::string name;
    uint8_t type;
    std::vector<uint8_t> frame;
    Action action;
    uint8_t codec_id;
    AudioFraming framing;
    bool write_first;
    bool disagrees = false;
  };
  // An ADTS header (ISO 14496-3 1.A.3.2): AAC LC, 44.1 kHz, stereo, frame length 9.
  const std::vector<uint8_t> kAdts{0xFF, 0xF1, 0x50, 0x80, 0x01, 0x3F, 0xFC, 0x21, 0x00};
  // The length field of kAdts spans three bytes: 0x01 gives 8 and the top bits of 0x3F give 1, so
  // 9 matches its real size. Type 0 needs just the sync, 0xFF and a high nibble of F: FF F0
  // passes, FF EF does not. For a listed type the sync alone is not enough, or mu-law silence, all
  // 0xFF, would turn into AAC.
  const std::vector<Case> cases = {
      {"aac", 0x0F, kAdts, Action::kCreate, kCodecIDAAC, AudioFraming::kADTS, true},
      {"aac type, g711 bytes", 0x0F, {0xD5, 0xD5, 0x55, 0xD4, 0xD5, 0xD5, 0xD5, 0xD5}, Action::kCreate, kCodecIDPCMA, AudioFraming::kRaw, false, true},
      {"g711 a-law type, adts bytes", 0x90, kAdts, Action::kCreate, kCodecIDAAC, AudioFraming::kADTS, true, true},
      {"g711 mu-law type, adts bytes", 0x91, kAdts, Action::kCreate, kCodecIDAAC, AudioFraming::kADTS, true, true},
      {"mu-law silence is no adts", 0x91, std::vector<uint8_t>(160, 0xFF), Action::kCreate, kCodecIDPCMU, AudioFraming::kRaw, false},
      {"g711 a-law", 0x90, {0xD5}, Action::kCreate, kCodecIDPCMA, AudioFraming::kRaw, false},
      {"g711 mu-law", 0x91, {0xFF}, Action::kCreate, kCodecIDPCMU, AudioFraming::kRaw, false},
      {"type 0 with adts sync",
       0x00,
       {0xFF, 0xF9, 0x50},
       Action::kCreate,
       kCodecIDAAC,
       AudioFraming::kADTS,
       true},
      {"type 0 lowest sync byte",
       0x00,
       {0xFF, 0xF0},
       Action::kCreate,
       kCodecIDAAC,
       AudioFraming::kADTS,
       true},
      {"type 0 without sync", 0x00, {0xFF, 0xEF}, Action::kDrop, 0, AudioFraming::kRaw, false},
      {"type 0 one byte", 0x00, {0xFF}, Action::kDrop, 0, AudioFraming::kRaw, false},
      {"mpeg audio", 0x03, {0xFF, 0xFB}, Action::kUnsupported, 0, AudioFraming::kRaw, false},
      {"g722", 0x92, {1, 2}, Action::kUnsupported, 0, AudioFraming::kRaw, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ChooseAudioTrack(c.type, c.frame);
    EXPECT_EQ(got.action, c.action);
    EXPECT_EQ(got.codec_id, c.codec_id);
    EXPECT_EQ(got.framing, c.framing);
    EXPECT_EQ(got.write_first, c.write_first);
    EXPECT_EQ(got.disagrees, c.disagrees);
  }
}

// Parameter sets as cameras send them in front of a key frame.
TEST(StreamTypeTest, ParameterSetsTellTheVideoCodec) {
  using B = std::vector<uint8_t>;
  // In H.264 the low five bits give the type: 0x67 is 7 (SPS) and 0x68 is 8 (PPS). In H.265 it is
  // bits 1 to 6: 0x40 is 32 (VPS) and 0x42 is 33 (SPS).
  const B h264{0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1F, 0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80, 0, 0, 0, 1, 0x65, 0x88, 0x84};
  const B h265{0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01, 0, 0, 0, 1, 0x42, 0x01, 0x01, 0x01, 0, 0, 0, 1,
               0x44, 0x01, 0xC1, 0x72, 0, 0, 1, 0x26, 0x01, 0xAF, 0x09};
  // An H.265 IDR_N_LP slice header reads as an H.264 PPS; without a VPS/SPS nothing is told.
  const B h265Slice{0, 0, 0, 1, 0x28, 0x01, 0xAF, 0x09};
  const B h264Slice{0, 0, 0, 1, 0x41, 0x9A, 0x02};
  struct Case {
    std::string name;
    uint8_t type;
    B frame;
    uint8_t codec_id;
    bool confirmed;
    bool disagrees;
  };
  // Parameter sets confirm a codec and overrule the announced type. Without them the announced
  // type stands unconfirmed and no disagreement is reported, as with both lone slices. In the last
  // row 0x40 is only half of a two-byte H.265 NAL header and tells nothing.
  const std::vector<Case> cases = {
      {"h264 as h264", 0x1B, h264, kCodecIDH264, true, false},
      {"h265 as h265", 0x24, h265, kCodecIDH265, true, false},
      {"h265 announced as h264", 0x1B, h265, kCodecIDH265, true, true},
      {"h264 announced as h265", 0x24, h264, kCodecIDH264, true, true},
      {"h265 slice alone", 0x1B, h265Slice, kCodecIDH264, false, false},
      {"h264 slice alone", 0x24, h264Slice, kCodecIDH265, false, false},
      {"three-byte start codes", 0x24, {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE}, kCodecIDH264, true, true},
      {"cut after a start code", 0x1B, {0, 0, 0, 1, 0x40}, kCodecIDH264, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ChooseVideoTrack(c.type, c.frame);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->codec_id, c.codec_id);
    EXPECT_EQ(got->confirmed, c.confirmed);
    EXPECT_EQ(got->disagrees, c.disagrees);
    // Both types used here are listed, so even an overruled type does not count as sniffed.
    EXPECT_FALSE(got->sniffed);
  }
}
