// The RTSP client (puller and pusher) against real peers: our own server in this process and in
// a second engine process, and ffmpeg as the RTSP server a pusher records to; every stream is
// decoded by ffmpeg. Faults no real server makes on purpose (404, wrong CSeq, garbage, a 401,
// a connection that ends mid-stream) come from a scripted server.
#include "engine/plugin.h"
#include "engine/plugin_ops.h"
#include "engine/pull_push.h"
#include "support/live_engine.h"
#include "plugins/rtsp/client.h"
#include "plugins/rtsp/message.h"
#include "plugins/rtsp/rtsp_config.h"
#include "support/command.h"
#include "support/engine_log_capture.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/other_engine.h"
#include "support/ports.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace rtspclient {

using namespace flvtest;
namespace rtsp = plugins::rtsp;

void ExpectDecodes(const std::string& url, const std::string& input_opts = "", int n = 50) {
  auto r = RunPeer("ffmpeg -nostdin -v error -nostats -progress pipe:1 " + input_opts + " -i '" + url + "' -frames:v " +
                   std::to_string(n) + " -f null -");
  EXPECT_EQ(r.status, 0) << url << "\n" << r.output;
  EXPECT_NE(r.output.find("frame=" + std::to_string(n) + "\n"), std::string::npos) << url << "\n" << r.output;
  EXPECT_EQ(Complaints(r.output), "") << url << "\n" << r.output;
}

// What a scripted server answers to one request: bytes to write, then whether to hang up.
struct Reply {
  std::string bytes;
  bool close = false;
};

std::string Answer(const rtsp::Message& req, int status, const std::string& reason,
                   std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
  rtsp::Message m;
  m.response = true;
  m.status = status;
  m.reason = reason;
  m.headers.emplace_back("CSeq", std::string(req.CSeq()));
  for (auto& h : headers) m.headers.push_back(std::move(h));
  m.body = std::move(body);
  return rtsp::Encode(m);
}

// One G.711 A-law RTP packet (RFC 3551: payload type 8, 20 ms of 8 kHz) on interleaved channel 0.
std::string PCMAPacket(uint16_t seq) {
  std::string p(4 + 12 + 160, '\xd5');
  uint32_t ts = uint32_t(seq) * 160;
  uint8_t h[16] = {'$', 0, 0, 172, 0x80, 8, uint8_t(seq >> 8), uint8_t(seq), uint8_t(ts >> 24), uint8_t(ts >> 16),
                   uint8_t(ts >> 8), uint8_t(ts), 0x12, 0x34, 0x56, 0x78};
  std::memcpy(p.data(), h, sizeof h);
  return p;
}

const std::string kPCMASDP =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=mock\r\nt=0 0\r\nm=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000/1\r\n"
    "a=control:streamid=0\r\n";

// An RTSP server on a loopback port whose answers a script decides; it serves one connection at
// a time and, once a client PLAYs, streams A-law packets every 20 ms until the connection ends:
// interleaved, or to udpTo (a client port a script set) from a UDP socket of its own.
class ScriptedServer {
 public:
  using Script = std::function<Reply(const rtsp::Message& req, int conn)>;
  explicit ScriptedServer(Script s) : script_(std::move(s)) {
    fd_ = testsupport::BindLoopback(SOCK_STREAM);
    ::listen(fd_, 4);
    port = testsupport::PortOf(fd_);
    udp_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::close(udp_);
  }
  std::string URL(const std::string& path) const { return "rtsp://127.0.0.1:" + std::to_string(port) + "/" + path; }
  // "METHOD Authorization-value" of every request so far.
  std::vector<std::string> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  bool Saw(const std::string& method) const {
    for (auto& r : Requests()) {
      if (r.starts_with(method + " ") || r == method) return true;
    }
    return false;
  }
  int Connections() const { return conns_.load(); }

  uint16_t port = 0;
  uint16_t udpTo = 0;  // set by the script, on the server's thread

 private:
  void Serve() {
    while (!stop_) {
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      Conn(c, ++conns_);
      ::close(c);
    }
  }
  void Conn(int c, int n) {
    rtsp::Parser parser;
    bool playing = false;
    uint16_t seq = 0;
    while (!stop_) {
      pollfd pf{c, POLLIN, 0};
      int r = ::poll(&pf, 1, 20);
      if (r > 0) {
        char buf[4096];
        ssize_t got = ::recv(c, buf, sizeof buf, 0);
        if (got <= 0) return;
        std::vector<rtsp::Message> reqs;
        auto err = parser.Feed(std::span<const uint8_t>(reinterpret_cast<uint8_t*>(buf), size_t(got)),
                               [&](rtsp::Message&& m) { reqs.push_back(std::move(m)); }, [](rtsp::InterleavedFrame&&) {});
        if (err) return;
        for (auto& req : reqs) {
          {
            std::lock_guard lk(mu_);
            requests_.push_back(req.method + " " + std::string(req.Header("Authorization")));
          }
          Reply rep = script_(req, n);
          if (!rep.bytes.empty() && ::send(c, rep.bytes.data(), rep.bytes.size(), MSG_NOSIGNAL) < 0) return;
          if (rep.close) return;
          if (req.method == "PLAY" && rep.bytes.find(" 200 ") != std::string::npos) playing = true;
        }
      }
      if (playing && udpTo != 0) {
        auto p = PCMAPacket(++seq).substr(4);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(udpTo);
        ::sendto(udp_, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      } else if (playing) {
        auto p = PCMAPacket(++seq);
        if (::send(c, p.data(), p.size(), MSG_NOSIGNAL) < 0) return;
      }
    }
  }

  Script script_;
  int fd_ = -1;
  int udp_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> conns_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

// A well-behaved A-law source for the steps a script does not change.
Reply Serve(const rtsp::Message& req) {
  if (req.method == "OPTIONS") return {Answer(req, 200, "OK", {{"Public", "OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER"}})};
  if (req.method == "DESCRIBE") return {Answer(req, 200, "OK", {{"Content-Type", "application/sdp"}}, kPCMASDP)};
  if (req.method == "SETUP") {
    return {Answer(req, 200, "OK", {{"Session", "4711;timeout=2"}, {"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1"}})};
  }
  return {Answer(req, 200, "OK")};
}

std::string MD5(const std::string& s) {
  unsigned char md[16];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += {d[md[i] >> 4], d[md[i] & 15]};
  return out;
}

class RTSPClientTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    saved_retry = engine::RetryInterval();
    engine::RetryInterval() = std::chrono::milliseconds(200);
    port = testsupport::FreePort();
    std::string self = "rtsp://127.0.0.1:" + std::to_string(port);
    e = std::make_unique<LiveEngine>("rtsp:\n"
                                     "  tcp:\n"
                                     "    listenaddr: 127.0.0.1:" + std::to_string(port) + "\n"
                                     "  udpaddr: \"\"\n"
                                     "  subscribe:\n"
                                     "    waittimeout: 5s\n"
                                     "  pull:\n"
                                     "    repull: 1\n"
                                     "    pullonsub:\n"
                                     "      live/pulled: " + self + "/live/test\n"
                                     "  push:\n"
                                     "    pushlist:\n"
                                     "      live/test: " + self + "/live/pushed\n");
    testsupport::WaitBound(port, true, 10s);
    pub = std::make_unique<LivePublisher>(*e, "live/test");
  }
  static void TearDownTestSuite() {
    pub.reset();
    e.reset();
    engine::RetryInterval() = saved_retry;
  }
  static std::string URL(const std::string& path) { return "rtsp://127.0.0.1:" + std::to_string(port) + "/" + path; }
  static std::string FLV(uint16_t http, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(http) + "/flv/" + path + ".flv";
  }
  static bool HasStream(uint16_t http, const std::string& path) {
    auto s = testsupport::Fetch("GET", http, "/api/summary", "", {}, 2s);
    return s && s->body.find("\"Path\":\"" + path + "\"") != std::string::npos;
  }
  static engine::Plugin& Plugin() { return *engine::FindPlugin("RTSP"); }
  static void StartPull(const std::string& path, const std::string& url) {
    auto err = engine::Pull(Plugin(), path, url, std::make_shared<rtsp::RTSPPuller>(), 0, e->Executor());
    ASSERT_FALSE(err) << err.text();
  }
  static inline std::unique_ptr<LiveEngine> e;
  static inline std::unique_ptr<LivePublisher> pub;
  static inline uint16_t port = 0;
  static inline std::chrono::nanoseconds saved_retry{};
};

// Within one engine: live/pulled is pulled over RTSP from live/test when its first viewer comes,
// and live/test was pushed over RTSP to live/pushed when it was published.
TEST_F(RTSPClientTest, PullOnSubscribeAndPushListRoundTrip) {
  ASSERT_EQ(RunPeer("ffprobe -v error " + FLV(e->port, "live/pulled")).status, 0);
  ExpectDecodes(FLV(e->port, "live/pulled"));
  ASSERT_TRUE(testsupport::WaitUntil([] { return HasStream(e->port, "live/pushed"); }, 20s));
  ExpectDecodes(URL("live/pushed"), "-rtsp_transport tcp");
}

// Between two engine processes: the other pulls live/test from this one at its start and when
// its first viewer arrives, this one pushes live/test to it; ffmpeg decodes all three there.
TEST_F(RTSPClientTest, PullAndPushBetweenTwoProcesses) {
  uint16_t http = testsupport::FreePort(), rtspPort = testsupport::FreePort();
  testsupport::OtherEngine other("global:\n  http:\n    listenaddr: 127.0.0.1:" + std::to_string(http) +
                    "\n    listenaddrtls: \"\"\n"
                    "gb28181:\n  listenaddr: 127.0.0.1\n  port:\n    sip: udp:" + std::to_string(testsupport::FreePort()) +
                    "\n    media: tcp:" + std::to_string(testsupport::FreePort()) + "\n"
                    "rtmp:\n  tcp:\n    listenaddr: 127.0.0.1:" + std::to_string(testsupport::FreePort()) + "\n"
                    "rtsp:\n  tcp:\n    listenaddr: 127.0.0.1:" + std::to_string(rtspPort) + "\n"
                    "  udpaddr: \"\"\n"
                    "  pull:\n    pullonstart:\n      far/started: " + URL("live/test") + "\n"
                    "    pullonsub:\n      far/pulled: " + URL("live/test") + "\n");
  ASSERT_TRUE(testsupport::WaitBound(rtspPort, true, 20s));
  std::string farURL = "rtsp://127.0.0.1:" + std::to_string(rtspPort) + "/far/pushed";
  auto err = engine::Push(Plugin(), "live/test", farURL, std::make_shared<rtsp::RTSPPusher>(), false, e->Executor());
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(RunPeer("ffprobe -v error " + FLV(http, "far/pulled")).status, 0);
  ExpectDecodes(FLV(http, "far/pulled"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return HasStream(http, "far/pushed"); }, 20s));
  ExpectDecodes(FLV(http, "far/pushed"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return HasStream(http, "far/started"); }, 20s));
  ExpectDecodes(FLV(http, "far/started"));
}

// ffmpeg as the RTSP server: it accepts our ANNOUNCE and RECORD and decodes what we push.
TEST_F(RTSPClientTest, PushRecordsToFFmpeg) {
  uint16_t p = testsupport::FreePort();
  std::string url = "rtsp://127.0.0.1:" + std::to_string(p) + "/live/in";
  std::string log = testsupport::TempPath("rtsp-listen.log");
  auto pid = testsupport::RunCommand("timeout 60 ffmpeg -nostdin -v error -nostats -progress pipe:1 -rtsp_flags listen -i " +
                                     url + " -frames:v 50 -f null - > " + log + " 2>&1 & echo $!").output;
  ASSERT_GT(std::atoi(pid.c_str()), 0);
  ASSERT_TRUE(testsupport::WaitBound(p, true, 20s));
  auto err = engine::Push(Plugin(), "live/test", url, std::make_shared<rtsp::RTSPPusher>(), false, e->Executor());
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return testsupport::RunCommand("cat " + log).output.find("progress=end") != std::string::npos;
  }, 60s)) << testsupport::RunCommand("cat " + log).output;
  auto out = testsupport::RunCommand("cat " + log).output;
  EXPECT_NE(out.find("frame=50\n"), std::string::npos) << out;
  EXPECT_EQ(Complaints(out), "") << out;
}

// What the puller makes of servers that fail it: the loop reports why and ends.
TEST_F(RTSPClientTest, BadServersEndThePullWithTheReason) {
  struct Case {
    const char* name;
    ScriptedServer::Script script;
    std::string want;  // in the "pull connect" line
  } cases[] = {
      {"stream not found",
       [](const rtsp::Message& r, int) { return r.method == "DESCRIBE" ? Reply{Answer(r, 404, "Not Found")} : Serve(r); },
       "DESCRIBE answered 404 Not Found"},
      {"answer with another CSeq",
       [](const rtsp::Message& r, int) {
         rtsp::Message fake = r;
         fake.headers = {{"CSeq", "99"}};
         return Reply{Answer(fake, 200, "OK")};
       },
       "answer with CSeq 99"},
      {"garbage instead of an answer", [](const rtsp::Message&, int) { return Reply{"HELLO WORLD\r\n\r\n"}; },
       "malformed start line"},
      {"endless head", [](const rtsp::Message&, int) { return Reply{"RTSP/1.0 200 OK\r\nX: " + std::string(40000, 'a')}; },
       "message head too large"},
      {"hang-up after OPTIONS",
       [](const rtsp::Message& r, int) { return r.method == "DESCRIBE" ? Reply{"", true} : Serve(r); },
       "closed the connection"},
      {"description without a usable track",
       [](const rtsp::Message& r, int) {
         if (r.method != "DESCRIBE") return Serve(r);
         return Reply{Answer(r, 200, "OK", {}, "v=0\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/AVP 26\r\na=control:v\r\n")};
       },
       "no track the engine can carry"},
      {"401 without credentials",
       [](const rtsp::Message& r, int) {
         return r.method == "DESCRIBE" ? Reply{Answer(r, 401, "Unauthorized", {{"WWW-Authenticate", "Basic realm=\"x\""}})}
                                       : Serve(r);
       },
       "DESCRIBE answered 401 Unauthorized"},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::EngineLogCapture logs;
    ScriptedServer s(c.script);
    std::string path = "mock/bad" + std::to_string(++n);
    StartPull(path, s.URL("cam"));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !logs.With("pull connect").empty(); }, 30s));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return !engine::Pullers().Has(path); }, 30s));
    std::string found;
    for (auto& l : logs.With("pull connect")) found += l + "\n";
    EXPECT_NE(found.find(c.want), std::string::npos) << found;
  }
}

// Digest: the 401 is answered once with the URL's credentials, and the password shows in no
// request and no log line.
TEST_F(RTSPClientTest, DigestChallengeIsAnswered) {
  testsupport::EngineLogCapture logs;
  const std::string realm = "cam", nonce = "5e1f0a", user = "admin", pass = "s3cr%t!";
  ScriptedServer s([&](const rtsp::Message& r, int) {
    auto auth = std::string(r.Header("Authorization"));
    if (auth.empty()) {
      return Reply{Answer(r, 401, "Unauthorized",
                          {{"WWW-Authenticate", "Basic realm=\"cam\""},
                           {"WWW-Authenticate", "Digest realm=\"" + realm + "\", nonce=\"" + nonce + "\""}})};
    }
    std::string uri = "rtsp://127.0.0.1:" + std::to_string(s.port) + "/cam";
    // RFC 2617 3.2.2.1 without qop.
    std::string want = MD5(MD5(user + ":" + realm + ":" + pass) + ":" + nonce + ":" + MD5(r.method + ":" + uri));
    if (auth.find("response=\"" + want + "\"") == std::string::npos) return Reply{Answer(r, 403, "Forbidden")};
    if (r.method == "DESCRIBE") return Reply{Answer(r, 404, "Not Found")};
    return Serve(r);
  });
  rtsp::StartRTSPPull(Plugin(), "mock/auth", "rtsp://" + user + ":s3cr%25t%21@127.0.0.1:" + std::to_string(s.port) + "/cam");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !logs.With("pull connect").empty(); }, 30s));
  std::string found;
  for (auto& l : logs.With("pull connect")) found += l + "\n";
  EXPECT_NE(found.find("DESCRIBE answered 404"), std::string::npos) << "the digest answers were accepted\n" << found;
  for (auto& r : s.Requests()) EXPECT_EQ(r.find(pass), std::string::npos) << r;
  for (auto& l : logs.Lines()) EXPECT_EQ(l.find("s3cr"), std::string::npos) << l;
}

// A server that hangs up mid-stream: the puller reconnects within repull, then gives up.
TEST_F(RTSPClientTest, ServerClosingMidStreamIsRetriedThenTheLoopEnds) {
  testsupport::EngineLogCapture logs;
  ScriptedServer s([](const rtsp::Message& r, int conn) {
    if (conn > 1 && r.method == "DESCRIBE") return Reply{Answer(r, 404, "Not Found")};
    auto rep = Serve(r);
    if (r.method == "PLAY") {
      for (uint16_t i = 1; i <= 50; ++i) rep.bytes += PCMAPacket(i);
      rep.close = true;
    }
    return rep;
  });
  StartPull("mock/drop", s.URL("cam"));
  // The loop's own lines are translated; their fields are not.
  auto logged = [&](const std::string& what) {
    auto lines = logs.Lines();
    return std::any_of(lines.begin(), lines.end(), [&](auto& l) { return l.find(what) != std::string::npos; });
  };
  ASSERT_TRUE(testsupport::WaitUntil([&] { return logged("\"no more reconnect\""); }, 30s));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !engine::Pullers().Has("mock/drop"); }, 30s));
  EXPECT_GE(s.Connections(), 2);
  EXPECT_TRUE(logged("the server closed the connection"));
}

// While playing, the puller keeps the session alive and ends it with TEARDOWN when its stream
// is closed.
TEST_F(RTSPClientTest, KeepAliveWhilePlayingAndTeardownAtTheEnd) {
  ScriptedServer s([](const rtsp::Message& r, int) { return Serve(r); });
  StartPull("mock/live", s.URL("cam"));
  // The session's time-out is 2 s: a keep-alive comes within it.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return s.Saw("GET_PARAMETER"); }, 20s));
  ASSERT_TRUE(HasStream(e->port, "mock/live"));
  auto r = testsupport::Fetch("GET", e->port, "/api/closestream?streamPath=mock/live", "", {}, 5s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return s.Saw("TEARDOWN"); }, 20s));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !engine::Pullers().Has("mock/live"); }, 20s));
}

// A server that does not carry RTP over the RTSP connection (461 to interleaved): the puller
// sets the tracks up over UDP instead and publishes what arrives there.
TEST_F(RTSPClientTest, PullFallsBackToUDPWhenInterleavedIsRefused) {
  ScriptedServer s([&](const rtsp::Message& r, int) {
    if (r.method != "SETUP") return Serve(r);
    auto t = rtsp::ParseTransport(r.Header("Transport"));
    if (!t || t->tcp || !t->client_port) return Reply{Answer(r, 461, "Unsupported Transport")};
    s.udpTo = uint16_t(t->client_port->first);
    return Reply{Answer(r, 200, "OK",
                        {{"Session", "77"},
                         {"Transport", "RTP/AVP;unicast;client_port=" + std::to_string(t->client_port->first) + "-" +
                                           std::to_string(t->client_port->second) + ";server_port=40000-40001"}})};
  });
  StartPull("mock/udp", s.URL("cam"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return HasStream(e->port, "mock/udp"); }, 20s));
  auto r = RunPeer("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + FLV(e->port, "mock/udp"));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("pcm_alaw"), std::string::npos) << r.output;
  auto closed = testsupport::Fetch("GET", e->port, "/api/closestream?streamPath=mock/udp", "", {}, 5s);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !engine::Pullers().Has("mock/udp"); }, 20s));
}

}  // namespace rtspclient
