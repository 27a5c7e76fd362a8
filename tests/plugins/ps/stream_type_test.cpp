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
  };
  const std::vector<Case> cases = {
      {"aac", 0x0F, {0xFF, 0xF1}, Action::kCreate, kCodecIDAAC, AudioFraming::kADTS, true},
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
  }
}

TEST(StreamTypeTest, FramingOfLaterFrames) {
  EXPECT_EQ(AudioFramingOf(0x0F), AudioFraming::kADTS);
  EXPECT_EQ(AudioFramingOf(0x00), AudioFraming::kADTS);
  EXPECT_EQ(AudioFramingOf(0x90), AudioFraming::kRaw);
  EXPECT_EQ(AudioFramingOf(0x91), AudioFraming::kRaw);
}
