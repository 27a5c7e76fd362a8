// The RTMP plugin in the running engine, against real peers: ffmpeg publishes and plays,
// ffprobe/ffmpeg decode what our server, puller and pusher deliver, and a hand-driven client
// checks the command flow and stalls on purpose.
#include "engine/codec/amf.h"
#include "support/command.h"
#include "support/engine_log_capture.h"
#include "support/files.h"
#include "support/flv_clip.h"
#include "support/live_engine.h"
#include "support/other_engine.h"
#include "plugins/rtmp/chunk.h"
#include "plugins/rtmp/conn.h"
#include "plugins/rtmp/rtmp_config.h"
#include "engine/plugin.h"
#include "engine/plugin_ops.h"
#include "support/http_client.h"
#include "support/wait.h"
#include "support/ports.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>

namespace rtmpplugin {

using namespace flvtest;
using namespace plugins::rtmp;
namespace amf = engine::codec::amf;
using V = amf::Value;

// ffmpeg decodes n video frames of url; its output for the failure message.
void ExpectDecodes(const std::string& url, int n = 50) {
  auto [rc, out] = RunPeer("ffmpeg -nostdin -v error -nostats -progress pipe:1 -i '" + url + "' -frames:v " +
                              std::to_string(n) + " -f null -");
  EXPECT_EQ(rc, 0) << url << "\n" << out;
  EXPECT_NE(out.find("frame=" + std::to_string(n) + "\n"), std::string::npos) << url << "\n" << out;
  EXPECT_EQ(Complaints(out), "") << url << "\n" << out;
}

// An RTMP client driven by hand over a blocking socket, with the plugin's own wire codec.
class HandClient {
 public:
  explicit HandClient(uint16_t port, int rcvbuf = 0) : c(port, rcvbuf) {}

  bool Handshake() {
    auto hello = ClientHello();
    c.Send(std::string(hello.begin(), hello.end()));
    std::string s;
    if (!c.ReadAtLeast(s, 1 + 2 * kHandshakeSize, 5s) || s[0] != 3) return false;
    c.Send(s.substr(1, kHandshakeSize));
    Feed(s.substr(1 + 2 * kHandshakeSize));
    return true;
  }
  void Call(const std::string& name, double txn, std::vector<V> args, uint32_t sid = 0) {
    amf::Encoder e;
    e.Str(name).Num(txn);
    for (auto& a : args) e.Add(a);
    SendRaw(kCommandAMF0, e.Bytes(), sid);
  }
  void SendRaw(uint8_t type, const std::vector<uint8_t>& body, uint32_t sid = 0) {
    auto bufs = w_.Gather(kCSCommand, type, 0, sid, body);
    std::string out;
    for (auto& b : bufs) out.append(static_cast<const char*>(b.data()), b.size());
    c.Send(out);
  }
  // The next message, within timeout.
  std::optional<Message> Next(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (q_.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      std::string buf;
      if (left.count() <= 0 || !c.ReadSome(buf, left)) return std::nullopt;
      Feed(buf);
    }
    Message m = std::move(q_.front());
    q_.pop_front();
    return m;
  }
  // Reads until a command named name arrives (its parsed form) or the deadline passes.
  std::optional<Command> Await(const std::string& name, std::chrono::milliseconds timeout = 10s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      auto m = Next(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!m) return std::nullopt;
      if (m->type != kCommandAMF0) continue;
      auto cmd = ParseCommand(*m);
      if (cmd && cmd->name == name) return *cmd;
    }
    return std::nullopt;
  }
  // connect, createStream, play name; the onStatus that answers play.
  std::optional<Command> Play(const std::string& name) {
    if (!Handshake()) return std::nullopt;
    Call("connect", 1, {V::Obj({{"app", V::Str("live")}, {"tcUrl", V::Str("rtmp://127.0.0.1/live")}})});
    auto res = Await("_result");
    if (!res || res->Arg(1).GetStr("code") != "NetConnection.Connect.Success") return std::nullopt;
    Call("createStream", 2, {V::Nil()});
    auto created = Await("_result");
    if (!created) return std::nullopt;
    sid = uint32_t(created->Arg(1).num);
    Call("play", 0, {V::Nil(), V::Str(name)}, sid);
    return Await("onStatus");
  }

  Client c;
  uint32_t sid = 0;

 private:
  void Feed(const std::string& s) {
    auto err = p_.Feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()),
                       [&](Message&& m) { q_.push_back(std::move(m)); });
    EXPECT_FALSE(err) << err.text();
  }
  ChunkParser p_{engine::util::BytesPool{}};
  ChunkWriter w_;
  std::deque<Message> q_;
};

// Another process holds the RTMP port: the engine says which setting to change and runs on.
TEST(RTMPListener, BusyPortIsReportedAndTheEngineRuns) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t busy = ntohs(a.sin_port);
  testsupport::EngineLogCapture logs;
  {
    LiveEngine e("rtmp:\n  tcp:\n    listenaddr: 127.0.0.1:" + std::to_string(busy) + "\n");
    ASSERT_TRUE(e.up);
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          for (auto& l : logs.Lines()) {
            if (l.find("rtmp.tcp.listenaddr") != std::string::npos && l.find(std::to_string(busy)) != std::string::npos) return true;
          }
          return false;
        },
        10s));
    auto r = testsupport::Fetch("GET", e.port, "/api/summary", "", {}, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  ::close(fd);
}

class RTMPPluginTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    rtmpPort = testsupport::FreePort();
    std::string self = "rtmp://127.0.0.1:" + std::to_string(rtmpPort);
    e = std::make_unique<LiveEngine>("rtmp:\n"
                       "  tcp:\n"
                       "    listenaddr: 127.0.0.1:" + std::to_string(rtmpPort) + "\n"
                       "  chunksize: 4096\n"
                       "  droptimeout: 1s\n"
                       "  maxqueue: 262144\n"
                       "  sendbuffer: 8192\n"
                       "  subscribe:\n"
                       "    waittimeout: 3s\n"
                       "  pull:\n"
                       "    pullonsub:\n"
                       "      live/pulled: " + self + "/live/test\n"
                       "  push:\n"
                       "    pushlist:\n"
                       "      live/test: " + self + "/live/pushed\n");
    testsupport::WaitBound(rtmpPort, true, 10s);
    pub = std::make_unique<LivePublisher>(*e, "live/test");
  }
  static void TearDownTestSuite() {
    pub.reset();
    e.reset();
  }
  static std::string RTMP(const std::string& path) { return "rtmp://127.0.0.1:" + std::to_string(rtmpPort) + "/" + path; }
  static std::string FLV(const std::string& path) { return "http://127.0.0.1:" + std::to_string(e->port) + "/flv/" + path + ".flv"; }
  static bool HasStream(const std::string& path) {
    auto s = testsupport::Fetch("GET", e->port, "/api/summary", "", {}, 2s);
    return s && s->body.find("\"Path\":\"" + path + "\"") != std::string::npos;
  }
  static inline std::unique_ptr<LiveEngine> e;
  static inline std::unique_ptr<LivePublisher> pub;
  static inline uint16_t rtmpPort = 0;
};

TEST_F(RTMPPluginTest, FFmpegPublishesAndEveryViewerDecodes) {
  std::string clip = testsupport::ClipPath();
  std::string log = testsupport::TempPath("publish.log");
  // ffmpeg's RTMP client makes the digest handshake and checks our answer to it.
  auto pid = testsupport::RunCommand("timeout 60 ffmpeg -nostdin -v error -re -stream_loop -1 -i " + clip +
                                     " -c copy -f flv " + RTMP("live/ff") + " > " + log + " 2>&1 & echo $!").output;
  int ffmpeg = std::atoi(pid.c_str());
  ASSERT_GT(ffmpeg, 0);
  ASSERT_TRUE(testsupport::WaitUntil([] { return HasStream("live/ff"); }, 20s)) << testsupport::ReadFile(log);
  auto [rc, out] = RunPeer("ffprobe -v error -show_entries stream=codec_name,codec_type,width,height -of csv=p=0 " +
                              RTMP("live/ff"));
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("h264,video,320,240"), std::string::npos) << out;
  EXPECT_NE(out.find("aac,audio"), std::string::npos) << out;
  ExpectDecodes(RTMP("live/ff"));
  ExpectDecodes(FLV("live/ff"));
  // The publisher had nothing to complain about while it was watched.
  EXPECT_EQ(testsupport::ReadFile(log), "");
  ::kill(ffmpeg, SIGTERM);
}

TEST_F(RTMPPluginTest, PlayAnswersInOrderAndStartsWithHeadersAndAKeyFrame) {
  HandClient h(rtmpPort);
  auto st = h.Play("test");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Arg(1).GetStr("code"), "NetStream.Play.Reset");
  auto start = h.Await("onStatus");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->Arg(1).GetStr("code"), "NetStream.Play.Start");
  std::vector<Message> media;
  while (media.size() < 40) {
    auto m = h.Next(5s);
    ASSERT_TRUE(m);
    if (m->type == kAudio || m->type == kVideo) media.push_back(std::move(*m));
  }
  // Both decoder configurations first, then a key frame before any other video.
  ASSERT_EQ(media[0].body[1], 0);
  ASSERT_EQ(media[1].body[1], 0);
  EXPECT_NE(media[0].type, media[1].type);
  for (size_t i = 2; i < media.size(); ++i) {
    EXPECT_EQ(media[i].streamID, h.sid);
    if (media[i].type != kVideo) continue;
    EXPECT_EQ(media[i].body[0], 0x17) << "first video frame is a key frame";
    break;
  }
  uint32_t last = 0;
  for (size_t i = 2; i < media.size(); ++i) {
    if (media[i].type != kVideo) continue;
    EXPECT_GE(media[i].timestamp, last);
    last = media[i].timestamp;
  }
}

// Flash clients with objectEncoding 3 send commands as type 17 with AMF3 values inside.
TEST_F(RTMPPluginTest, AMF3CommandsAreUnderstood) {
  HandClient h(rtmpPort);
  ASSERT_TRUE(h.Handshake());
  amf::Encoder e;
  e.Str("connect").Num(1);
  std::vector<uint8_t> body{0x00};  // the AMF3 command's format byte
  body.insert(body.end(), e.Bytes().begin(), e.Bytes().end());
  // 0x11 switches to AMF3: a dynamic anonymous object {app: "live"}.
  for (int b : {0x11, 0x0A, 0x0B, 0x01, 0x07, int('a'), int('p'), int('p'), 0x06, 0x09, int('l'), int('i'), int('v'), int('e'), 0x01}) {
    body.push_back(uint8_t(b));
  }
  h.SendRaw(kCommandAMF3, body);
  auto res = h.Await("_result");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->txn, 1);
  EXPECT_EQ(res->Arg(1).GetStr("code"), "NetConnection.Connect.Success");
  h.Call("createStream", 2, {V::Nil()});
  auto created = h.Await("_result");
  ASSERT_TRUE(created);
  h.Call("play", 0, {V::Nil(), V::Str("test")}, uint32_t(created->Arg(1).num));
  auto st = h.Await("onStatus");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Arg(1).GetStr("code"), "NetStream.Play.Reset") << "the app came from the AMF3 object";
}

TEST_F(RTMPPluginTest, UnknownStreamIsAnsweredNotFound) {
  HandClient h(rtmpPort);
  auto st = h.Play("nobody");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Arg(1).GetStr("level"), "error");
  EXPECT_EQ(st->Arg(1).GetStr("code"), "NetStream.Play.StreamNotFound");
}

TEST_F(RTMPPluginTest, PullOnSubscribeAndPushListRoundTrip) {
  // live/pulled is pulled from live/test over RTMP when its first viewer arrives; live/test was
  // pushed to live/pushed over RTMP when it was published.
  ASSERT_EQ(RunPeer("ffprobe -v error " + FLV("live/pulled")).status, 0);
  ExpectDecodes(FLV("live/pulled"));
  ASSERT_TRUE(testsupport::WaitUntil([] { return HasStream("live/pushed"); }, 20s));
  ExpectDecodes(RTMP("live/pushed"));
}

TEST_F(RTMPPluginTest, StalledViewerIsDroppedWithoutSlowingThePublisher) {
  // The stalled viewer plays and then reads nothing; its small receive buffer fills at once.
  testsupport::EngineLogCapture logs;
  HandClient slow(rtmpPort, 4096);
  ASSERT_TRUE(slow.Play("test"));
  HttpFlvViewer fast(e->port, "/flv/live/test.flv");
  ExpectOthersKeepPace(fast, *pub);
  ExpectStalledDropped(logs, slow.c);
}


// Between two engine processes: the other one pulls live/test from this one at its start and
// when its first viewer arrives, and this one pushes live/test to it.
TEST_F(RTMPPluginTest, PullAndPushBetweenTwoProcesses) {
  uint16_t http = testsupport::FreePort(), rtmp = testsupport::FreePort();
  testsupport::OtherEngine other("global:\n  http:\n    listenaddr: 127.0.0.1:" + std::to_string(http) +
                    "\n    listenaddrtls: \"\"\n"
                    "gb28181:\n  listenaddr: 127.0.0.1\n  port:\n    sip: udp:" + std::to_string(testsupport::FreePort()) +
                    "\n    media: tcp:" + std::to_string(testsupport::FreePort()) + "\n"
                    "rtmp:\n  tcp:\n    listenaddr: 127.0.0.1:" + std::to_string(rtmp) + "\n"
                    "  pull:\n    pullonstart:\n      far/started: " + RTMP("live/test") + "\n"
                    "    pullonsub:\n      far/pulled: " + RTMP("live/test") + "\n");
  ASSERT_TRUE(testsupport::WaitBound(rtmp, true, 20s));
  std::string farURL = "rtmp://127.0.0.1:" + std::to_string(rtmp) + "/far/pushed";
  auto err = engine::Push(*engine::FindPlugin("RTMP"), "live/test", farURL, std::make_shared<RTMPPusher>(), false,
                          e->Executor());
  ASSERT_FALSE(err) << err.text();
  // The first viewer starts the pull; the second watches the established stream.
  std::string pulled = "http://127.0.0.1:" + std::to_string(http) + "/flv/far/pulled.flv";
  ASSERT_EQ(RunPeer("ffprobe -v error " + pulled).status, 0);
  ExpectDecodes(pulled);
  ExpectDecodes(farURL);
  auto started = [&] {
    auto s = testsupport::Fetch("GET", http, "/api/summary", "", {}, 2s);
    return s && s->body.find("\"Path\":\"far/started\"") != std::string::npos;
  };
  ASSERT_TRUE(testsupport::WaitUntil(started, 20s));
  ExpectDecodes("http://127.0.0.1:" + std::to_string(http) + "/flv/far/started.flv");
}

}  // namespace rtmpplugin
