// Playback: an ffmpeg-made H.264+AAC clip published through WriteAVCCVideo/WriteAVCCAudio and
// read back in Raw, RTP and FLV modes, with ffprobe as the judge of what comes out; then the
// sub modes, the lag check and the FLV sequence-header rules.
#include "engine/codec/codec.h"
#include "engine/engine.h"
#include "engine/stream_errors.h"
#include "stream_test_util.h"
#include "support/engine_log_capture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <fstream>

using namespace engine;
using namespace streamtest;

namespace {

template <class T = TestSubscriber>
std::shared_ptr<T> ClipSubscriber(const std::function<void(config::Subscribe&)>& f = {}) {
  return NewSubscriber<T>([&](config::Subscribe& c) {
    c.WaitTimeout = 5s;
    if (f) f(c);
  });
}

// Subscribes and plays on a task of its own; done is set when the playback ended.
struct ClipPlayer {
  std::shared_ptr<Subscriber> sub;
  std::shared_ptr<std::atomic<int>> done = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<util::Error> err = std::make_shared<util::Error>();
};

asio::awaitable<void> ClipSubscribeAndPlay(std::shared_ptr<Subscriber> sub, std::string path, PlayMode mode,
                                       std::shared_ptr<std::atomic<int>> done, std::shared_ptr<util::Error> err) {
  *err = co_await sub->Subscribe(path);
  if (!*err) co_await sub->PlayBlock(mode);
  *done = 1;
}

asio::awaitable<ClipPlayer> StartClipPlayer(std::shared_ptr<Subscriber> sub, std::string path, PlayMode mode) {
  ClipPlayer p{sub};
  asio::co_spawn(co_await asio::this_coro::executor, ClipSubscribeAndPlay(sub, path, mode, p.done, p.err),
                 asio::detached);
  co_return p;
}

size_t CountTags(uint8_t type, size_t from, size_t to, bool headers = false) {
  size_t n = 0;
  const auto& tags = Clip();
  for (size_t i = from; i < to && i < tags.size(); ++i) n += tags[i].type == type && tags[i].IsHeader() == headers;
  return n;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// "key=value" lines of ffprobe about the first stream of the given kind.
std::string Probe(const std::string& file, const char* kind, const char* entries) {
  return Shell(std::string("ffprobe -v error -count_frames -select_streams ") + kind + ":0 -show_entries stream=" +
               entries + " -of default=nw=1 " + file + " 2>&1");
}

class MemWriter : public AsyncWriter {
 public:
  asio::awaitable<util::Error> WriteBuffers(std::span<const asio::const_buffer> bufs) override {
    ++writes;
    for (auto& b : bufs) {
      auto* p = static_cast<const uint8_t*>(b.data());
      bytes.insert(bytes.end(), p, p + b.size());
    }
    co_return util::Error();
  }
  std::vector<uint8_t> bytes;
  size_t writes = 0;
};

// A plain subscriber: FLV tags go to its connection.
class SinkSubscriber : public Subscriber {};

}  // namespace

// Frames are packetised only while someone plays RTP; a viewer that arrives mid-group still gets
// the packets of the frames written before it, from the key frame on, then the writer's own.
TEST(PlaybackTest, RtpViewerArrivingMidGroupGetsPacketsOfEarlierFrames) {
  FastTimings ft(200ms);
  const auto& tags = Clip();
  const size_t k1 = ClipKeyIndex(0), k2 = ClipKeyIndex(1);
  ASSERT_LT(k1 + 20, k2);
  RunTest([&]() -> asio::awaitable<void> {
    const std::string path = "live/late-rtp";
    auto pub = NewPublisher();
    CO_ASSERT(!(co_await pub->Publish(path)));
    const size_t mid = k1 + 20;
    WriteTags(*pub, 0, mid);
    auto video = pub->GetVideoTrack();
    CO_ASSERT(video);
    EXPECT_TRUE(video->LastValue()->RTP.empty());  // nobody plays RTP yet
    auto rtp = ClipSubscriber();
    auto player = co_await StartClipPlayer(rtp, path, PlayMode::RTP);
    const size_t before = CountTags(9, k1, mid);
    CO_ASSERT(co_await WaitUntil([&] {
      size_t marked = 0;
      for (auto& d : rtp->Deliveries()) marked += d.kind == 'V' && d.marker;
      return marked >= before;
    }));
    WriteTags(*pub, mid, k2);
    EXPECT_FALSE(video->LastValue()->RTP.empty());  // now the writer packetises, once for all
    const size_t all = CountTags(9, k1, k2);
    CO_ASSERT(co_await WaitUntil([&] {
      size_t marked = 0;
      for (auto& d : rtp->Deliveries()) marked += d.kind == 'V' && d.marker;
      return marked + 1 >= all;
    }));
    // The first packets carry the key frame written before the viewer came: its parameter sets
    // and its IDR slice (alone or as the start of a fragmented unit).
    std::vector<int> types;
    for (auto& d : rtp->Deliveries()) {
      if (d.kind != 'V') continue;
      uint8_t t = d.bytes.at(12) & 0x1f;
      types.push_back(t == 28 ? (d.bytes.at(13) & 0x1f) : t);
      if (d.marker) break;
    }
    EXPECT_NE(std::find(types.begin(), types.end(), 7), types.end());
    EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end());
    pub->GetStream()->Close();
    CO_ASSERT(co_await WaitUntil([&] { return player.done->load() != 0; }));
    EXPECT_EQ(video->RTPReaders.load(), 0);
  });
}

TEST(PlaybackTest, ClipReadBackInAllThreeModes) {
  FastTimings ft(200ms);
  const auto& tags = Clip();
  ASSERT_GT(tags.size(), 100u);
  const size_t k1 = ClipKeyIndex(0);
  ASSERT_LT(k1, tags.size());
  RunTest([&]() -> asio::awaitable<void> {
    const std::string path = "live/clip";
    testsupport::EngineLogCapture logs;
    auto raw = ClipSubscriber([](auto& c) { c.SubMode = 2; });
    auto rtp = ClipSubscriber([](auto& c) { c.SubMode = 2; });
    auto flv = ClipSubscriber<SinkSubscriber>([](auto& c) { c.SubMode = 2; });
    auto sink = std::make_shared<MemWriter>();
    flv->SetIO(sink);
    auto p1 = co_await StartClipPlayer(raw, path, PlayMode::Raw);
    auto p2 = co_await StartClipPlayer(rtp, path, PlayMode::RTP);
    auto p3 = co_await StartClipPlayer(flv, path, PlayMode::FLV);
    CO_ASSERT(co_await WaitUntil([&] { return AllStreams().Has(path); }));
    auto pub = NewPublisher();
    // With a history, sub mode 2 starts every track at the oldest kept key frame.
    pub->Config->BufferTime = 10s;
    CO_ASSERT(!(co_await pub->Publish(path)));
    auto s = pub->GetStream();
    // Up to the first key frame and the audio beside it; the players all start there.
    size_t first = k1 + 1;
    while (first < tags.size() && tags[first].type == 8 && tags[first].ts <= tags[k1].ts + 40) ++first;
    WriteTags(*pub, 0, first);
    CO_ASSERT(co_await WaitUntil([&] { return raw->Count('v') > 0 && rtp->Count('V') > 0 && sink->writes > 0; }));
    WriteTags(*pub, first, tags.size());
    // The newest frame of each kind may stay pending in the interleaving: all but the last two.
    const size_t videoFrames = CountTags(9, k1, tags.size());
    const size_t audioAfter = [&] {
      size_t n = 0;
      for (size_t i = k1; i < tags.size(); ++i) n += tags[i].type == 8 && !tags[i].IsHeader();
      return n;
    }();
    bool all = co_await WaitUntil([&] { return raw->Count('v') + 2 >= videoFrames && raw->Count('a') + 4 >= audioAfter; });
    if (!all) {
      ADD_FAILURE() << "video " << raw->Count('v') << " of " << videoFrames << ", audio " << raw->Count('a') << " of "
                    << audioAfter << ", rtp " << rtp->Count('V') << "/" << rtp->Count('A');
      for (auto& l : logs.Lines()) std::cerr << l << "\n";
      co_return;
    }
    CO_ASSERT(co_await WaitUntil([&] { return rtp->Count('V') > 0 && rtp->Deliveries().back().abs > 0; }));
    co_await Sleep(100ms);
    s->Close();
    CO_ASSERT(co_await WaitUntil([&] { return *p1.done && *p2.done && *p3.done; }));
    EXPECT_FALSE(*p1.err);

    // Raw: Annex B video and ADTS audio, each decoded by ffprobe frame for frame.
    std::vector<uint8_t> h264, aac;
    size_t rawVideo = 0, rawAudio = 0;
    bool firstVideo = true;
    for (auto& d : raw->Deliveries()) {
      if (d.kind == 'v') {
        if (firstVideo) {
          EXPECT_TRUE(d.key);
          EXPECT_EQ(d.abs, 1u);  // AbsTime is never 0
          firstVideo = false;
        }
        EXPECT_GE(d.bytes.size(), 5u);
        EXPECT_EQ(std::vector<uint8_t>(d.bytes.begin(), d.bytes.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 1}));
        h264.insert(h264.end(), d.bytes.begin(), d.bytes.end());
        ++rawVideo;
      } else if (d.kind == 'a') {
        EXPECT_EQ(d.bytes[0], 0xFF);
        aac.insert(aac.end(), d.bytes.begin(), d.bytes.end());
        ++rawAudio;
      }
    }
    EXPECT_GE(raw->Count('c'), 1u);
    EXPECT_GE(raw->Count('p'), 1u);
    EXPECT_GE(raw->Count('d'), 1u);
    WriteFile(TempPath("raw.h264"), h264);
    WriteFile(TempPath("raw.aac"), aac);
    auto pv = Probe(TempPath("raw.h264"), "v", "codec_name,width,height,nb_read_frames");
    EXPECT_NE(pv.find("codec_name=h264"), std::string::npos) << pv;
    EXPECT_NE(pv.find("width=320"), std::string::npos) << pv;
    EXPECT_NE(pv.find("nb_read_frames=" + std::to_string(rawVideo)), std::string::npos) << pv << rawVideo;
    auto pa = Probe(TempPath("raw.aac"), "a", "codec_name,sample_rate,channels,nb_read_frames");
    EXPECT_NE(pa.find("codec_name=aac"), std::string::npos) << pa;
    EXPECT_NE(pa.find("sample_rate=44100"), std::string::npos) << pa;
    EXPECT_NE(pa.find("channels=2"), std::string::npos) << pa;
    EXPECT_NE(pa.find("nb_read_frames=" + std::to_string(rawAudio)), std::string::npos) << pa << rawAudio;

    // RTP: own sequence numbers from 1 without gaps, one marker per frame, times from near 0.
    uint16_t vseq = 0, aseq = 0;
    size_t markers = 0;
    bool firstRtp = true;
    for (auto& d : rtp->Deliveries()) {
      if (d.kind == 'V') {
        EXPECT_EQ(d.seq, uint16_t(vseq + 1));
        vseq = uint16_t(d.seq);
        markers += d.marker;
        if (firstRtp) {
          EXPECT_LT(d.abs, 90u * 100);
          firstRtp = false;
        }
        EXPECT_EQ(d.bytes[0] >> 6, 2);  // RTP version
      } else if (d.kind == 'A') {
        EXPECT_EQ(d.seq, uint16_t(aseq + 1));
        aseq = uint16_t(d.seq);
      }
    }
    EXPECT_EQ(markers, rawVideo);
    EXPECT_GT(aseq, 0u);

    // FLV: the sequence headers come first; the tags with an FLV header make a file ffprobe
    // decodes frame for frame.
    std::vector<uint8_t> file(codec::FLVHeader.begin(), codec::FLVHeader.end());
    file.insert(file.end(), sink->bytes.begin(), sink->bytes.end());
    auto back = ParseFlv(file);
    CO_ASSERT(back.size() > 4);
    size_t firstVideoTag = 0;
    while (back[firstVideoTag].type != 9) ++firstVideoTag;
    EXPECT_TRUE(back[firstVideoTag].IsHeader());
    EXPECT_TRUE(back[firstVideoTag + 1].IsKey() || back[firstVideoTag + 2].IsKey());
    size_t flvVideo = 0, flvAudio = 0;
    for (auto& t : back) {
      flvVideo += t.type == 9 && !t.IsHeader();
      flvAudio += t.type == 8 && !t.IsHeader();
    }
    EXPECT_EQ(flvVideo, rawVideo);
    WriteFile(TempPath("out.flv"), file);
    auto fv = Probe(TempPath("out.flv"), "v", "codec_name,width,height,nb_read_frames");
    EXPECT_NE(fv.find("codec_name=h264"), std::string::npos) << fv;
    EXPECT_NE(fv.find("height=240"), std::string::npos) << fv;
    EXPECT_NE(fv.find("nb_read_frames=" + std::to_string(flvVideo)), std::string::npos) << fv << flvVideo;
    auto fa = Probe(TempPath("out.flv"), "a", "codec_name,nb_read_frames");
    EXPECT_NE(fa.find("codec_name=aac"), std::string::npos) << fa;
    EXPECT_GT(flvAudio, 0u);
    EXPECT_NE(fa.find("nb_read_frames=" + std::to_string(flvAudio) + "\n"), std::string::npos) << fa << flvAudio;
  }, 30s);
}

// A track that stops (a camera's audio fails, a file's audio ends before its video) must not hold
// back the other: the frames held for interleaving go out once the silent track is overdue.
// While both flow, frames come out in time order.
TEST(PlaybackTest, OneTrackStoppingDoesNotHoldBackTheOther) {
  FastTimings ft(200ms);
  const auto& tags = Clip();
  const size_t k1 = ClipKeyIndex(0), k2 = ClipKeyIndex(1);
  ASSERT_LT(k2 + 50, tags.size());
  struct Case {
    const char* name;
    uint8_t stops;  // FLV tag type of the track that ends at the cut
  };
  for (const Case& c : {Case{"audio stops", 8}, Case{"video stops", 9}}) {
    SCOPED_TRACE(c.name);
    RunTest([&]() -> asio::awaitable<void> {
      const std::string path = std::string("live/stops-") + char('0' + c.stops);
      auto raw = ClipSubscriber([](auto& cfg) { cfg.SubMode = 2; });
      auto player = co_await StartClipPlayer(raw, path, PlayMode::Raw);
      CO_ASSERT(co_await WaitUntil([&] { return AllStreams().Has(path); }));
      auto pub = NewPublisher();
      pub->Config->BufferTime = 10s;
      CO_ASSERT(!(co_await pub->Publish(path)));
      WriteTags(*pub, 0, k1 + 1);
      CO_ASSERT(co_await WaitUntil([&] { return raw->Count('v') > 0; }));
      const size_t cut = k2 + 10;
      WriteTags(*pub, k1 + 1, cut);
      auto video = pub->GetVideoTrack();
      auto audio = pub->GetAudioTrack();
      CO_ASSERT(video && audio);
      const uint32_t videoCut = video->LastValue()->Sequence, audioCut = audio->LastValue()->Sequence;
      size_t videoFrames = 0;
      for (size_t i = k1; i < tags.size(); ++i) {
        if (tags[i].IsHeader() || (i >= cut && tags[i].type == c.stops)) continue;
        if (i >= cut) WriteTags(*pub, i, i + 1);
        videoFrames += tags[i].type == 9 && tags[i].body.at(1) == 1;  // not the end-of-sequence tag
      }
      // Every frame reaches the viewer, the last one of each track included.
      const uint32_t videoLast = video->LastValue()->Sequence, audioLast = audio->LastValue()->Sequence;
      auto lastSeq = [&](char kind) {
        uint32_t seq = 0;
        for (auto& d : raw->Deliveries()) seq = d.kind == kind ? d.seq : seq;
        return seq;
      };
      bool all = co_await WaitUntil([&] { return lastSeq('v') == videoLast && lastSeq('a') == audioLast; });
      EXPECT_TRUE(all) << "video " << lastSeq('v') << " of " << videoLast << ", audio " << lastSeq('a') << " of "
                       << audioLast << " (cut at " << videoCut << "/" << audioCut << ")";
      EXPECT_EQ(raw->Count('v'), videoFrames);
      // Up to the cut both tracks were there: frames come out in time order.
      uint32_t last = 0;
      size_t ordered = 0, seen = 0;
      for (auto& d : raw->Deliveries()) {
        if (!(d.kind == 'v' && d.seq <= videoCut) && !(d.kind == 'a' && d.seq <= audioCut)) continue;
        ++seen;
        ordered += d.abs >= last;
        last = std::max(last, d.abs);
      }
      EXPECT_GT(seen, 20u);
      EXPECT_EQ(ordered, seen);
      pub->GetStream()->Close();
      CO_ASSERT(co_await WaitUntil([&] { return player.done->load() != 0; }));
    });
  }
}

// Video jumping to a newer key frame (sub mode 0) moves the time line on for audio too: the audio
// frames between the reader's place and the jump are not sent with times that go back.
TEST(PlaybackTest, AudioTimesKeepRisingOverAJump) {
  FastTimings ft(200ms);
  const size_t k2 = ClipKeyIndex(1);
  ASSERT_LT(k2 + 30, Clip().size());
  RunTest([&]() -> asio::awaitable<void> {
    auto pub = NewPublisher();
    CO_ASSERT(!(co_await pub->Publish("live/jump-av")));
    WriteTags(*pub, 0, k2);  // the first group of pictures with its audio, at once
    auto sub = ClipSubscriber();  // sub mode 0: real time from the key frame, then the jump
    size_t seen = 0;
    sub->onDelivery = [&](const TestSubscriber::Delivery& d) {
      if (d.kind == 'v' && ++seen == 4) WriteTags(*pub, k2, k2 + 30);
    };
    auto player = co_await StartClipPlayer(sub, "live/jump-av", PlayMode::Raw);
    CO_ASSERT(co_await WaitUntil([&] {
      size_t keys = 0;
      for (auto& d : sub->Deliveries()) keys += d.kind == 'v' && d.key;
      return keys >= 2 && sub->Count('v') >= 12;
    }));
    uint32_t last = 0;
    size_t audio = 0;
    for (auto& d : sub->Deliveries()) {
      if (d.kind != 'a') continue;
      ++audio;
      EXPECT_GE(d.abs, last) << "audio frame " << audio;
      last = std::max(last, d.abs);
    }
    EXPECT_GT(audio, 3u);
    pub->GetStream()->Close();
    CO_ASSERT(co_await WaitUntil([&] { return player.done->load() != 0; }));
  });
}

// iframeonly holds for video sent while interleaving with audio too.
TEST(PlaybackTest, IFrameOnlyWithAudioSendsKeyFramesOnly) {
  FastTimings ft(200ms);
  RunTest([&]() -> asio::awaitable<void> {
    auto pub = NewPublisher();
    pub->Config->BufferTime = 10s;
    CO_ASSERT(!(co_await pub->Publish("live/iframes-av")));
    WriteTags(*pub, 0, ClipKeyIndex(0) + 1);
    auto sub = ClipSubscriber([](auto& c) {
      c.SubMode = 2;
      c.IFrameOnly = true;
    });
    auto player = co_await StartClipPlayer(sub, "live/iframes-av", PlayMode::Raw);
    WriteTags(*pub, ClipKeyIndex(0) + 1, Clip().size());
    const uint32_t lastAudio = pub->GetAudioTrack()->LastValue()->Sequence;
    CO_ASSERT(co_await WaitUntil([&] {
      auto all = sub->Deliveries();
      return std::any_of(all.begin(), all.end(), [&](auto& d) { return d.kind == 'a' && d.seq + 1 >= lastAudio; });
    }));
    size_t video = 0;
    for (auto& d : sub->Deliveries()) {
      if (d.kind != 'v') continue;
      ++video;
      EXPECT_TRUE(d.key) << "video frame " << d.seq;
    }
    EXPECT_EQ(video, 2u);  // a key frame per second of the clip
    pub->GetStream()->Close();
    CO_ASSERT(co_await WaitUntil([&] { return player.done->load() != 0; }));
  });
}
