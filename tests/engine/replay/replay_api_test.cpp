// The replay API in the running engine: ffmpeg-made MP4, fragmented MP4, TS (B-frames), H.265 TS
// and an RTP dump written by our own PS publisher, each replayed as a stream and watched over
// HTTP-FLV; ffprobe and ffmpeg decode what a viewer received.
#include "engine/engine.h"
#include "engine/replay/rtp_dump.h"
#include "engine/util/rtp_packet.h"
#include "engine/stream.h"
#include "engine/track/video.h"
#include "support/live_engine.h"
#include "plugins/ps/ps_config.h"
#include "replay_fixtures.h"
#include "support/http_client.h"
#include "support/wait.h"
#include "tools/media/media_clip.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace replaytest {
namespace {

using namespace flvtest;
using testsupport::FlvTag;
using testsupport::Fetch;
using testsupport::WaitUntil;
namespace fs = std::filesystem;

class ReplayAPITest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& f = Files();
    // Viewers play every frame in order (sub mode 1): the catch-up jump of mode 0 moves the time
    // line back by up to a frame at the first key frame, whoever publishes.
    e = new LiveEngine("  replaydir: " + f.dir + "\nflv:\n  subscribe:\n    waittimeout: 10s\n    submode: 1\n");
  }
  static void TearDownTestSuite() {
    delete e;
    e = nullptr;
  }
  static std::string Get(const std::string& target) {
    auto r = Fetch("GET", e->port, target);
    return r ? std::to_string(r->status) + " " + r->body : "no answer";
  }
  static bool Exists(const std::string& path) { return bool(engine::AllStreams().Get(path)); }
  static LiveEngine* e;
};
LiveEngine* ReplayAPITest::e = nullptr;

// What a viewer received by the time the stream ended, with when each tag arrived.
struct Watched {
  std::string body;
  std::vector<FlvTag> tags;
  std::vector<std::chrono::steady_clock::time_point> arrived;  // per tag
  bool ended = false;                                          // the server closed the response
};

Watched WatchToEnd(HttpFlvViewer& v, std::chrono::seconds deadline) {
  Watched w;
  std::vector<std::pair<size_t, std::chrono::steady_clock::time_point>> sizes;
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (!v.ReadBody(v.body.size() + 1, std::chrono::seconds(2))) {
      w.ended = !v.c.ReadSome(v.raw, std::chrono::milliseconds(1));
      if (w.ended) break;
      continue;
    }
    sizes.emplace_back(v.body.size(), std::chrono::steady_clock::now());
  }
  w.body = v.body;
  w.tags = Tags(v.body);
  size_t offset = 13, k = 0;
  for (const auto& t : w.tags) {
    offset += 11 + t.body.size() + 4;
    while (k + 1 < sizes.size() && sizes[k].first < offset) ++k;
    w.arrived.push_back(sizes.empty() ? std::chrono::steady_clock::now() : sizes[k].second);
  }
  return w;
}

// Per kind, times never go back; both kinds are there.
void ExpectMonotonic(const Watched& w, bool audio = true) {
  uint32_t last[2] = {0, 0};
  size_t count[2] = {0, 0};
  for (const auto& t : w.tags) {
    const int k = t.type == 9 ? 0 : 1;
    EXPECT_GE(t.ts, last[k]) << "tag type " << int(t.type);
    last[k] = t.ts;
    ++count[k];
  }
  EXPECT_GT(count[0], 0u);
  if (audio) EXPECT_GT(count[1], 0u);
}

// Media time against wall time between the first and the last video frame a viewer got (audio
// from RTP keeps a time line of its own).
void ExpectRealTime(const Watched& w) {
  size_t first = w.tags.size(), last = 0;
  for (size_t i = 0; i < w.tags.size(); ++i) {
    if (w.tags[i].IsHeader() || w.tags[i].type != 9) continue;
    first = std::min(first, i);
    last = i;
  }
  ASSERT_LT(first, last);
  const double media = double(w.tags[last].ts - w.tags[first].ts) / 1000;
  const double wall = std::chrono::duration<double>(w.arrived[last] - w.arrived[first]).count();
  EXPECT_GE(media, kClipSeconds - 1.0);
  EXPECT_NEAR(wall / media, 1.0, 0.1) << "wall " << wall << " s for " << media << " s of media";
}

// ffprobe's frame counts of the received FLV, and ffmpeg's complaints while decoding it.
std::pair<std::string, std::string> Decode(const std::string& body, const std::string& name) {
  const std::string file = (fs::path(ps_fixtures::TempDir()) / (name + ".flv")).string();
  std::ofstream(file, std::ios::binary) << body;
  std::string probe = ps_fixtures::RunCommand("ffprobe -v error -count_frames -show_entries stream=codec_name,nb_read_frames "
                                              "-of csv=p=0 '" + file + "'");
  std::string errors = ps_fixtures::RunCommand("ffmpeg -nostdin -v error -i '" + file + "' -f null - 2>&1");
  return {probe, errors};
}

// Starts the replay with a viewer already waiting, watches it to its end.
Watched ReplayAndWatch(LiveEngine& e, const std::string& api, const std::string& stream, const std::string& query) {
  HttpFlvViewer v(e.port, "/flv/" + stream + ".flv");
  EXPECT_TRUE(WaitUntil([&] { return bool(engine::AllStreams().Get(stream)); }, std::chrono::seconds(5)));
  auto r = Fetch("GET", e.port, api + "?streamPath=" + stream + "&" + query);
  EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  Watched w = WatchToEnd(v, std::chrono::seconds(30));
  EXPECT_TRUE(w.ended);
  EXPECT_TRUE(WaitUntil([&] { return !engine::AllStreams().Get(stream); }, std::chrono::seconds(10)));
  return w;
}

TEST_F(ReplayAPITest, FilesPlayInRealTimeAndDecode) {
  struct Case {
    const char* name;
    const char* api;
    std::string dump;
  } cases[] = {
      {"mp4", "/api/replay/mp4", Files().mp4},
      {"fragmented_mp4", "/api/replay/mp4", Files().fmp4},
      {"ts_bframes", "/api/replay/ts", Files().ts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Watched w = ReplayAndWatch(*e, c.api, std::string("replay/") + c.name, "dump=" + c.dump);
    ExpectMonotonic(w);
    ExpectRealTime(w);
    auto [probe, errors] = Decode(w.body, c.name);
    // Every frame of the clip (25 fps) and its audio reach the viewer.
    EXPECT_NE(probe.find("h264," + std::to_string(kClipSeconds * 25)), std::string::npos) << probe;
    EXPECT_NE(probe.find("aac,"), std::string::npos) << probe;
    EXPECT_EQ(errors, "");
  }
}

TEST_F(ReplayAPITest, H265TsCarriesItsDecoderRecord) {
  const std::string stream = "replay/h265";
  HttpFlvViewer v(e->port, "/flv/" + stream + ".flv");
  ASSERT_TRUE(WaitUntil([&] { return Exists(stream); }, std::chrono::seconds(5)));
  EXPECT_EQ(Get("/api/replay/ts?streamPath=" + stream + "&dump=" + Files().hevc_ts), "200 ok\n");
  std::shared_ptr<engine::track::Video> video;
  ASSERT_TRUE(WaitUntil([&] {
    auto s = engine::AllStreams().Get(stream);
    if (!s) return false;
    s->Tracks.Range([&](const std::string&, const std::shared_ptr<engine::common::Track>& t) {
      if (auto vt = std::dynamic_pointer_cast<engine::track::Video>(t)) video = vt;
    });
    return video != nullptr;
  }, std::chrono::seconds(5)));
  EXPECT_EQ(video->CodecID, 12);
  auto head = video->GetSequenceHead();
  ASSERT_TRUE(head && head->size() > 20);
  EXPECT_EQ((*head)[0] & 0x80, 0x80) << "extended FLV header";
  EXPECT_EQ(std::string(head->begin() + 1, head->begin() + 5), "hvc1");
  ASSERT_TRUE(video->GetParamaterSets());
  EXPECT_EQ(video->GetParamaterSets()->Sets.size(), 3u) << "VPS, SPS, PPS";
  EXPECT_EQ(video->GetSPSInfo().Width, 320u);
  EXPECT_EQ(video->GetSPSInfo().Height, 240u);
  Watched w = WatchToEnd(v, std::chrono::seconds(30));
  EXPECT_TRUE(w.ended);
  ExpectMonotonic(w);
}

// Sends ffmpeg's RTP (H.264 on 96, G.711 A-law on 8) to a PS receive with a dump: the PS
// publisher writes every packet it gets into the dump file. Returns the dump's name.
std::string MakeRTPDump(LiveEngine& e) {
  const uint16_t port = testsupport::FreeUdpPort();
  auto r = Fetch("GET", e.port, "/ps/api/receive?streamPath=capture/rtp&ssrc=1&dump=" + Files().dir +
                                    "&port=udp:127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  const std::string to = "rtp://127.0.0.1:" + std::to_string(port);
  const std::string seconds = std::to_string(kClipSeconds);
  ps_fixtures::RunCommand("ffmpeg -nostdin -v error -re -f lavfi -i testsrc2=size=320x240:rate=25:duration=" + seconds +
                          " -f lavfi -i sine=frequency=440:sample_rate=8000:duration=" + seconds +
                          " -map 0:v -c:v libx264 -preset veryfast -bf 0 -g 25 -pix_fmt yuv420p -f rtp -payload_type 96 " +
                          to + " -map 1:a -c:a pcm_alaw -ac 1 -f rtp " + to);
  Fetch("GET", e.port, "/api/closestream?streamPath=capture/rtp");
  EXPECT_TRUE(WaitUntil([&] { return !engine::AllStreams().Get("capture/rtp"); }, std::chrono::seconds(10)));
  // The publisher closes its dump when the close reaches it, after the stream left the registry,
  // and frees its SSRC right after: only then is the file complete.
  EXPECT_TRUE(WaitUntil([] { return plugins::ps::PSPluginConfig().FindStream(1) == nullptr; }, std::chrono::seconds(10)));
  return "capture/rtp";
}

// Where video frames are missing: the first and last video tag times, their count and every gap
// between them longer than two frames (25 fps).
std::string VideoTimeline(const Watched& w) {
  std::string out;
  std::optional<uint32_t> first, last;
  size_t n = 0;
  for (const auto& t : w.tags) {
    if (t.type != 9 || t.body.size() < 2 || t.body[1] != 1) continue;  // coded frames, no headers
    if (last && t.ts > *last + 80) out += " gap " + std::to_string(*last) + "->" + std::to_string(t.ts) + " ms;";
    if (!first) first = t.ts;
    last = t.ts;
    ++n;
  }
  return "video tags: " + std::to_string(n) + " from " + std::to_string(first.value_or(0)) + " to " +
         std::to_string(last.value_or(0)) + " ms;" + out;
}

// Frames of one payload type in a dump: runs of packets with one RTP time stamp (a marker can be
// among the packets UDP lost).
size_t FramesIn(const fs::path& dump, uint8_t payload_type) {
  std::FILE* f = std::fopen(dump.c_str(), "rb");
  engine::replay::RTPDumpReader reader(f);
  size_t n = 0;
  std::optional<uint32_t> last;
  for (auto rec = reader.Next(); rec; rec = reader.Next()) {
    engine::util::RTPPacket p;
    if (p.Unmarshal(rec->packet) || p.PayloadType != payload_type || p.Timestamp == last) continue;
    last = p.Timestamp;
    ++n;
  }
  std::fclose(f);
  return n;
}

TEST_F(ReplayAPITest, RTPDumpFromThePSPublisherReplays) {
  const std::string dump = MakeRTPDump(*e);
  ASSERT_GT(fs::file_size(fs::path(Files().dir) / dump), 100000u);
  const size_t frames = FramesIn(fs::path(Files().dir) / dump, 96);
  Watched w = ReplayAndWatch(*e, "/api/replay/rtpdump", "replay/rtpdump",
                             "dump=" + dump + "&vcodec=h264&vpayload=96&acodec=pcma&apayload=8");
  ExpectMonotonic(w);
  ExpectRealTime(w);
  auto [probe, errors] = Decode(w.body, "rtpdump");
  // Every video frame of the dump reaches the viewer, the ones after the audio has ended included.
  const auto got = probe.find("h264,");
  ASSERT_NE(got, std::string::npos) << probe;
  EXPECT_EQ(std::stoul(probe.substr(got + 5)), frames) << probe << VideoTimeline(w);
  EXPECT_NE(probe.find("pcm_alaw,"), std::string::npos) << probe;
  EXPECT_EQ(errors, "");

  // The same dump cut inside a record ends the stream at the cut.
  CutFile((fs::path(Files().dir) / dump).string(), (fs::path(Files().dir) / "capture/rtp_cut").string(), 0.5);
  Watched cut = ReplayAndWatch(*e, "/api/replay/rtpdump", "replay/rtpdump_cut",
                               "dump=capture/rtp_cut&acodec=pcma&apayload=8");
  EXPECT_FALSE(cut.tags.empty());
}

TEST_F(ReplayAPITest, TruncatedFilesEndTheStream) {
  struct Case {
    const char* name;
    const char* api;
    std::string dump;
  } cases[] = {
      {"ts_cut", "/api/replay/ts", Files().ts_cut},
      {"fragmented_mp4_cut", "/api/replay/mp4", Files().fmp4_cut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Watched w = ReplayAndWatch(*e, c.api, std::string("replay/") + c.name, "dump=" + c.dump);
    ExpectMonotonic(w);
    EXPECT_GT(w.tags.size(), 10u);
  }
}

TEST_F(ReplayAPITest, NamesOutsideTheReplayDirectoryAreRefused) {
  const fs::path outside = fs::path(ps_fixtures::TempDir()) / "outside.mp4";
  fs::copy_file(fs::path(Files().dir) / Files().mp4, outside);
  fs::create_symlink(outside, fs::path(Files().dir) / "leak.mp4");
  struct Case {
    const char* name;
    const char* api;
    std::string query;
    std::string want;
  } cases[] = {
      {"parent", "/api/replay/mp4", "dump=../outside.mp4", R"({"code":4001,"msg":"dump path leaves the replay directory"})" "\n"},
      {"parent inside", "/api/replay/ts", "dump=clips/../../x.ts", R"({"code":4001,"msg":"dump path leaves the replay directory"})" "\n"},
      {"absolute", "/api/replay/mp4", "dump=" + outside.string(), R"({"code":4001,"msg":"dump path leaves the replay directory"})" "\n"},
      {"link out", "/api/replay/mp4", "dump=leak.mp4", R"({"code":4001,"msg":"dump path leaves the replay directory"})" "\n"},
      {"dump path", "/api/replay/rtpdump", "dump=../../etc/passwd", R"({"code":4001,"msg":"dump path leaves the replay directory"})" "\n"},
      {"missing", "/api/replay/ts", "dump=clips/none.ts", R"({"code":4040,"msg":"clips/none.ts: no such dump file"})" "\n"},
      {"no dump", "/api/replay/mp4", "", R"({"code":4001,"msg":"no dump"})" "\n"},
      {"not a media file", "/api/replay/mp4", "dump=capture/none", ""},
      {"unknown codec", "/api/replay/rtpdump", "dump=x&vcodec=vp8", R"({"code":4001,"msg":"codec not supported"})" "\n"},
  };
  fs::create_directories(fs::path(Files().dir) / "capture");
  std::ofstream(fs::path(Files().dir) / "capture/none") << "not a movie";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Fetch("GET", e->port, std::string(c.api) + "?format=json&streamPath=refused/x&" + c.query);
    ASSERT_TRUE(r);
    if (!c.want.empty()) {
      EXPECT_EQ(r->body, c.want);
    } else {
      EXPECT_NE(r->body.find(R"("code":4001)"), std::string::npos) << r->body;
    }
    EXPECT_FALSE(Exists("refused/x"));
  }
  // Without format=json the codes become statuses.
  EXPECT_EQ(Get("/api/replay/mp4?dump=clips/none.mp4"), "404 clips/none.mp4: no such dump file\n");
  EXPECT_EQ(Get("/api/replay/mp4?dump=../outside.mp4"), "400 dump path leaves the replay directory\n");
}

TEST_F(ReplayAPITest, LoopRunsOnUntilClosed) {
  const std::string stream = "dump/ts";  // the default path
  HttpFlvViewer v(e->port, "/flv/" + stream + ".flv");
  ASSERT_TRUE(WaitUntil([&] { return Exists(stream); }, std::chrono::seconds(5)));
  EXPECT_EQ(Get("/api/replay/ts?loop=1&dump=" + Files().ts), "200 ok\n");
  // A second publisher of the same path is refused while the first one plays.
  EXPECT_EQ(Get("/api/replay/ts?format=json&loop=1&dump=" + Files().ts), "200 " R"({"code":5000,"msg":"Duplicate Publish"})" "\n");
  // Past the end of the file the times go on rising.
  ASSERT_TRUE(v.ReadBody(13, std::chrono::seconds(10)));
  uint32_t last_video = 0;
  ASSERT_TRUE(WaitUntil([&] {
    v.ReadBody(v.body.size() + 1, std::chrono::milliseconds(200));
    for (const auto& t : Tags(v.body)) {
      if (t.type == 9) last_video = t.ts;
    }
    return last_video > (kClipSeconds + 1) * 1000u;
  }, std::chrono::seconds(20)));
  EXPECT_NE(Get("/api/summary").find(stream), std::string::npos);
  EXPECT_EQ(Get("/api/closestream?streamPath=" + stream), "200 ok\n");
  Watched w = WatchToEnd(v, std::chrono::seconds(10));
  EXPECT_TRUE(w.ended);
  ExpectMonotonic(w);
  EXPECT_TRUE(WaitUntil([&] { return !Exists(stream); }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace replaytest
