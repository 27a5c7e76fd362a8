// The AVCC entry points of a publisher: which first frames make which tracks.
#include "engine/codec/codec.h"
#include "engine/engine.h"
#include "engine/track/g711.h"
#include "stream_test_util.h"
#include "support/engine_log_capture.h"

#include <gtest/gtest.h>

using namespace engine;
using namespace streamtest;

namespace {
// Zero padding stretches a body past the length checks without adding meaning: Body({0x17, 0x01},
// 8) is 10 bytes, two of them chosen.
std::vector<uint8_t> Body(std::initializer_list<uint8_t> head, size_t pad) {
  std::vector<uint8_t> b(head);
  b.resize(b.size() + pad, 0);
  return b;
}
}  // namespace

TEST(PublisherTest, FirstVideoFrameDecidesTheTrack) {
  const auto& tags = Clip();
  // Finds the clip's first video sequence header. The search has no bound, so the clip must hold
  // one.
  size_t header = 0;
  while (!(tags[header].type == 9 && tags[header].IsHeader())) ++header;
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    int codec;  // of the track made; -1 none
    const char* log;
  };
  // In a classic FLV video body the low nibble of byte 0 is the codec (7 is AVC) and byte 1 is the
  // packet type, 0 for a sequence header. So 0x17 0x01 is a key frame that comes before any
  // header. With the top bit set, as in 0x90, the low nibble is the packet type instead and the
  // codec is the four characters that follow.
  const Case cases[] = {
      {"not a sequence header", Body({0x17, 0x01}, 8), -1, "need sequence frame"},
      {"too short", {0x17, 0x00, 0, 0, 0}, -1, ""},
      {"AVC sequence header", tags[header].body, codec::CodecID_H264, ""},
      {"unknown codec", Body({0x15, 0x00}, 8), -1, "video codecID not support"},
      {"extended header hvc1", Body({0x90, 'h', 'v', 'c', '1'}, 40), codec::CodecID_H265, ""},
      {"extended header av01", Body({0x90, 'a', 'v', '0', '1'}, 20), codec::CodecID_AV1, ""},
      {"extended header, other code", Body({0x90, 'v', 'p', '0', '9'}, 20), -1, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so each case looks for its message in a capture of its own.
    testsupport::EngineLogCapture logs;
    auto pub = std::make_shared<Publisher>();
    // Publish is never called here, so the config it would need is set by hand; the track has to
    // come from the write call alone.
    pub->Config = EngineConfig().Publish;
    pub->WriteAVCCVideo(40, ToBLL(c.body));
    if (c.codec < 0) {
      EXPECT_FALSE(pub->VideoTrack);
    } else {
      ASSERT_TRUE(pub->VideoTrack);
      EXPECT_EQ(pub->VideoTrack->CodecID, c.codec);
      // The new track must link back to the publisher that made it.
      EXPECT_EQ(PublisherLink::Owner(pub->VideoTrack->GetPublisher()), pub);
    }
    if (*c.log) {
      EXPECT_TRUE(logs.Has(c.log));
    }
  }
}

TEST(PublisherTest, FirstAudioFrameDecidesTheTrack) {
  // Read from a G711 track built on its own, so the expected size follows the track's default
  // rather than a number fixed here.
  const uint8_t defaultSize = track::G711(nullptr, true).SampleSize;
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    int codec;  // -1: no track
    uint32_t rate;
    int channels;
    int sampleSize;
  };
  // Byte 0 holds the codec in its high nibble, then two rate bits, a size bit and a stereo bit.
  // 0x72 is 0111 00 1 0: codec 7, lowest rate, 16-bit, mono. 0x8A is 1000 10 1 0: codec 8, rate
  // index 2, hence 22000, mono. A clear size bit, as in 0x70, gives 8; a set one leaves the
  // default. The short case reuses 0x72, so only its length differs from the first.
  const Case cases[] = {
      {"A-law 5.5 kHz mono, 16-bit flag", Body({0x72}, 160), codec::CodecID_PCMA, 5500, 1, defaultSize},
      {"A-law 8-bit flag", Body({0x70}, 160), codec::CodecID_PCMA, 5500, 1, 8},
      {"A-law 44 kHz stereo", Body({0x7F}, 160), codec::CodecID_PCMA, 44000, 2, defaultSize},
      {"µ-law 22 kHz", Body({0x8A}, 160), codec::CodecID_PCMU, 22000, 1, defaultSize},
      {"too short", {0x72, 0, 0}, -1, 0, 0, 0},
      {"unknown codec", Body({0xB2}, 10), -1, 0, 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pub = std::make_shared<Publisher>();
    pub->Config = EngineConfig().Publish;
    pub->WriteAVCCAudio(40, ToBLL(c.body));
    if (c.codec < 0) {
      EXPECT_FALSE(pub->AudioTrack);
      continue;
    }
    ASSERT_TRUE(pub->AudioTrack);
    EXPECT_EQ(pub->AudioTrack->CodecID, c.codec);
    EXPECT_EQ(pub->AudioTrack->SampleRate, c.rate);
    EXPECT_EQ(pub->AudioTrack->Channels, c.channels);
    EXPECT_EQ(pub->AudioTrack->SampleSize, c.sampleSize);
    // For G.711 the head is the single flags byte; AAC, tested below, has a second one.
    EXPECT_EQ(pub->AudioTrack->AVCCHead, std::vector<uint8_t>{c.body[0]});
  }
}

TEST(PublisherTest, AACWaitsForItsSequenceHeaderAndOpusIsRefused) {
  testsupport::EngineLogCapture logs;
  auto pub = std::make_shared<Publisher>();
  pub->Config = EngineConfig().Publish;
  // 0xAF is codec 10, AAC, and 0x01 marks raw data, so the codec nibble alone is enough to make
  // the track.
  pub->WriteAVCCAudio(40, ToBLL(Body({0xAF, 0x01}, 20)));
  ASSERT_TRUE(pub->AudioTrack);  // made; the frame itself is dropped
  EXPECT_EQ(pub->AudioTrack->CodecID, codec::CodecID_AAC);
  auto opus = std::make_shared<Publisher>();
  opus->Config = EngineConfig().Publish;
  opus->WriteAVCCAudio(40, ToBLL(Body({0xC0, 0x00}, 20)));
  // The track is made (the stream learns the codec) but the frame is not written.
  ASSERT_TRUE(opus->AudioTrack);
  EXPECT_EQ(opus->AudioTrack->CodecID, codec::CodecID_OPUS);
  // Equality with a default time point stands for a track that has had no write.
  EXPECT_EQ(opus->AudioTrack->LastWriteTime(), common::WallClock::time_point()) << "the frame was written";
  EXPECT_TRUE(logs.Has("audio codec not support yet"));
  // From the clip: the sequence header sets the head bytes.
  const auto& tags = Clip();
  size_t header = 0;
  while (!(tags[header].type == 8 && tags[header].IsHeader())) ++header;
  auto aac = std::make_shared<Publisher>();
  aac->Config = EngineConfig().Publish;
  aac->WriteAVCCAudio(0, ToBLL(tags[header].body));
  ASSERT_TRUE(aac->AudioTrack);
  EXPECT_EQ(aac->AudioTrack->AVCCHead, (std::vector<uint8_t>{tags[header].body[0], 0}));
  EXPECT_EQ(aac->AudioTrack->SampleRate, 44100u);
}

// Audio that starts after the video's key frame marks its first frame as its key position, so a
// viewer joining before the next video key frame gets audio from there, not from the write head.
TEST(PublisherTest, AudioStartingAfterAVideoKeyFrameMarksItsStart) {
  for (bool video : {true, false}) {
    SCOPED_TRACE(video ? "after a video key frame" : "audio only");
    auto pub = std::make_shared<Publisher>();
    pub->Config = EngineConfig().Publish;
    if (video) {
      // Feeds video only, up to and including the first key frame, so that the video track's
      // IDRing is set before any audio arrives.
      for (const auto& t : Clip()) {
        if (t.type != 9) continue;
        pub->WriteAVCCVideo(t.ts, ToBLL(t.body));
        if (t.IsKey()) break;
      }
      ASSERT_TRUE(pub->VideoTrack && pub->VideoTrack->IDRing.load());
    }
    // Three frames, at 1000, 1020 and 1040, so that the first one and the newest one can be told
    // apart.
    for (uint32_t i = 0; i < 3; ++i) pub->WriteAVCCAudio(1000 + 20 * i, ToBLL(Body({0x72}, 160)));
    ASSERT_TRUE(pub->AudioTrack);
    auto* key = pub->AudioTrack->IDRing.load();
    if (!video) {
      // With no video track there is no key frame to line up with, and the audio track keeps no
      // key position.
      EXPECT_EQ(key, nullptr);
      continue;
    }
    ASSERT_NE(key, nullptr);
    // If the first frame has sequence n, the third and newest has n + 2, so the key position must
    // be two behind the last value.
    EXPECT_EQ(key->Value.Sequence, pub->AudioTrack->LastValue()->Sequence - 2);
  }
}
