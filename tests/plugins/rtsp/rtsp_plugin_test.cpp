// The RTSP plugin in the running engine, against real peers: ffmpeg publishes (ANNOUNCE/RECORD)
// and plays, ffprobe/ffmpeg decode what our server sends over TCP and UDP, and a hand-driven
// client checks the answers and stalls on purpose.
#include "support/live_engine.h"
#include "plugins/rtsp/message.h"
#include "plugins/rtsp/rtsp_config.h"
#include "plugins/rtsp/sdp.h"
#include "support/command.h"
#include "support/engine_log_capture.h"
#include "support/files.h"
#include "support/flv_clip.h"
#include "support/http_client.h"
#include "support/ports.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace rtspplugin {

using namespace flvtest;
namespace rtsp = plugins::rtsp;

// Turns the result of RunPeer into a pair, so callers can unpack it as status and output in one
// statement.
std::pair<int, std::string> RunCommand(const std::string& cmd) {
  auto r = RunPeer(cmd);
  return {r.status, r.output};
}

// ffmpeg decodes n video frames of url; input options go before -i.
void ExpectDecodes(const std::string& url, const std::string& input_opts = "", int n = 50) {
  // "-progress pipe:1" prints key=value lines to standard output, while "-v error" limits the log
  // to errors. The output is therefore progress plus whatever ffmpeg objected to, and the checks
  // below read both from one string.
  auto [rc, out] = RunCommand("ffmpeg -nostdin -v error -nostats -progress pipe:1 " + input_opts + " -i '" + url +
                              "' -frames:v " + std::to_string(n) + " -f null -");
  EXPECT_EQ(rc, 0) << url << "\n" << out;
  // A zero exit status does not prove that n frames came, since ffmpeg also exits normally when a
  // stream ends early. The newline makes the match exact: "frame=50" followed by a line end does
  // not match "frame=500".
  EXPECT_NE(out.find("frame=" + std::to_string(n) + "\n"), std::string::npos) << input_opts << " " << url << "\n" << out;
  EXPECT_EQ(Complaints(out), "") << input_opts << " " << url << "\n" << out;
}

std::string Probe(const std::string& url, const std::string& input_opts) {
  // "csv=p=0" drops the section name, so each stream is one plain line, such as
  // "h264,video,320,240" for video. Callers search for these lines as text.
  auto [rc, out] = RunCommand("ffprobe -v error " + input_opts +
                              " -show_entries stream=codec_name,codec_type,width,height -of csv=p=0 '" + url + "'");
  EXPECT_EQ(rc, 0) << out;
  return out;
}

// An RTSP client driven by hand over a blocking socket.
class HandClient {
 public:
  explicit HandClient(uint16_t port, int rcvbuf = 0) : c(port, rcvbuf) {}

  // Sends a request and returns its answer (interleaved frames before it are skipped).
  std::optional<rtsp::Message> Ask(const std::string& method, const std::string& url,
                                   std::vector<std::pair<std::string, std::string>> headers = {}, bool cseq = true) {
    rtsp::Message m;
    m.method = method;
    m.uri = url;
    // With cseq false the header is left out and the counter stays where it is. The first numbered
    // request carries 1.
    if (cseq) m.headers.emplace_back("CSeq", std::to_string(++cseq_));
    // An empty session sends no Session header. The field is public, so a test can store the id
    // from a SETUP answer or put in a wrong one on purpose.
    if (!session.empty()) m.headers.emplace_back("Session", session);
    for (auto& h : headers) m.headers.push_back(std::move(h));
    c.Send(rtsp::Encode(m));
    // The answer is not matched to the request by CSeq: the oldest queued message is returned.
    // Requests must go one at a time, because an answer left unread would be taken for the answer
    // to the next request.
    return Next(10s);
  }
  std::optional<rtsp::Message> Next(std::chrono::milliseconds timeout) {
    // The deadline is fixed once, before the loop. A steady flow of media frames makes reads
    // succeed without yielding an answer, and must not prolong the wait. A message already queued
    // is returned whatever the timeout.
    auto end = std::chrono::steady_clock::now() + timeout;
    while (answers_.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      std::string buf;
      if (left.count() <= 0 || !c.ReadSome(buf, left)) return std::nullopt;
      // One read may hold part of a message, or several messages mixed with frames. The parser is
      // a member so that a partial one can be completed by a later read, even in a later call. Of
      // each frame just the channel number is kept.
      auto err = p_.Feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()),
                         [&](rtsp::Message&& m) { answers_.push_back(std::move(m)); },
                         [&](rtsp::InterleavedFrame&& f) { frames.push_back(f.channel); });
      if (err) return std::nullopt;
    }
    auto m = std::move(answers_.front());
    answers_.erase(answers_.begin());
    return m;
  }
  // DESCRIBE, SETUP of every medium over TCP, PLAY; true when all were answered 200.
  bool PlayTCP(const std::string& url) {
    auto d = Ask("DESCRIBE", url);
    if (!d || d->status != 200) return false;
    auto sdp = rtsp::ParseSDP(d->body);
    if (!sdp) return false;
    // Each medium takes two channels, the even one for RTP and the odd one for RTCP: the first
    // gets 0-1, the second 2-3.
    int ch = 0;
    for (auto& m : sdp->media) {
      auto s = Ask("SETUP", url + "/" + m.control,
                   {{"Transport", "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(ch) + "-" + std::to_string(ch + 1)}});
      ch += 2;
      if (!s || s->status != 200) return false;
      // The header may carry parameters after the id, as in "abc;timeout=3", and only "abc" may be
      // sent back. Without a semicolon, find gives npos and substr keeps the whole value. Storing
      // it inside the loop lets the next SETUP and the PLAY name the same session.
      session = std::string(s->Header("Session").substr(0, s->Header("Session").find(';')));
    }
    auto p = Ask("PLAY", url);
    return p && p->status == 200;
  }

  // Public because tests also work on the socket directly, to wait for its end or to leave it
  // unread.
  Client c;
  std::string session;
  // Channels of the interleaved frames in order of arrival. It grows only while Next is running,
  // so a test that wants frames has to keep calling it.
  std::vector<int> frames;

 private:
  int cseq_ = 0;
  rtsp::Parser p_;
  std::vector<rtsp::Message> answers_;
};

// Other processes hold the RTSP ports: the engine says which setting to change and runs on.
TEST(RTSPListener, BusyPortsAreReportedAndTheEngineRuns) {
  // Both sockets stay open until the engine's scope has ended, which keeps the ports taken for its
  // whole life.
  int tfd = testsupport::BindLoopback(SOCK_STREAM), ufd = testsupport::BindLoopback(SOCK_DGRAM);
  ASSERT_GE(tfd, 0);
  ASSERT_GE(ufd, 0);
  ::listen(tfd, 1);
  uint16_t tcp = testsupport::PortOf(tfd), udp = testsupport::PortOf(ufd);
  // Created before the engine, so that lines logged during start-up are captured too.
  testsupport::EngineLogCapture logs;
  {
    // The RTCP address gets a free port, so the two conflicts under test are the ones set up
    // above.
    LiveEngine e("rtsp:\n  tcp:\n    listenaddr: 127.0.0.1:" + std::to_string(tcp) + "\n  udpaddr: 127.0.0.1:" +
                 std::to_string(udp) + "\n  udpaddrrtcp: 127.0.0.1:" + std::to_string(testsupport::FreeUdpPort()) + "\n");
    ASSERT_TRUE(e.up);
    // Setting and port must stand in the same line. The port matters because "rtsp.udpaddr" is
    // also the beginning of "rtsp.udpaddrrtcp", so the name alone could match a line about the
    // other setting.
    auto logged = [&](const std::string& setting, uint16_t port) {
      return testsupport::WaitUntil(
          [&] {
            for (auto& l : logs.Lines()) {
              if (l.find(setting) != std::string::npos && l.find(std::to_string(port)) != std::string::npos) return true;
            }
            return false;
          },
          10s);
    };
    EXPECT_TRUE(logged("rtsp.tcp.listenaddr", tcp));
    EXPECT_TRUE(logged("rtsp.udpaddr", udp));
    // An HTTP answer shows that the engine still serves requests after the failed binds.
    auto r = testsupport::Fetch("GET", e.port, "/api/summary", "", {}, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  ::close(tfd);
  ::close(ufd);
}

// The tests share one engine and one publisher of live/test, both made once for the suite. Tests
// that publish use paths of their own, such as live/ff, so that they leave the shared stream
// alone.
class RTSPPluginTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    port = testsupport::FreePort();
    // The 3s session time-out comes back as ";timeout=3" in the SETUP answer and lies well within
    // the 20s that the idle test waits for the connection to end. Changing it means changing that
    // check as well.
    e = new LiveEngine("rtsp:\n"
                       "  tcp:\n"
                       "    listenaddr: 127.0.0.1:" + std::to_string(port) + "\n"
                       "  udpaddr: 127.0.0.1:" + std::to_string(testsupport::FreeUdpPort()) + "\n"
                       "  udpaddrrtcp: 127.0.0.1:" + std::to_string(testsupport::FreeUdpPort()) + "\n"
                       "  droptimeout: 1s\n"
                       "  maxqueue: 262144\n"
                       "  sendbuffer: 8192\n"
                       "  timeout: 3s\n"
                       "  subscribe:\n"
                       "    waittimeout: 3s\n");
    testsupport::WaitBound(port, true, 10s);
    pub = new LivePublisher(*e, "live/test");
  }
  static void TearDownTestSuite() {
    // The publisher was built on the engine, so it goes first.
    delete pub;
    pub = nullptr;
    delete e;
    e = nullptr;
  }
  static std::string URL(const std::string& path) { return "rtsp://127.0.0.1:" + std::to_string(port) + "/" + path; }
  static std::string FLV(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(e->port) + "/flv/" + path + ".flv";
  }
  // The closing quote belongs to the search text, so "live/ff" does not match a path that merely
  // begins with it. A failed request counts as not there yet, which lets callers poll this.
  static bool HasStream(const std::string& path) {
    auto s = testsupport::Fetch("GET", e->port, "/api/summary", "", {}, 2s);
    return s && s->body.find("\"Path\":\"" + path + "\"") != std::string::npos;
  }
  // Starts ffmpeg in the background; its pid.
  static int Background(const std::string& args, const std::string& log) {
    // The shell prints the pid of "timeout", which passes a SIGTERM on to ffmpeg. Its 90 seconds
    // also bound the life of a publisher when a failed assertion leaves the test before the kill.
    // ffmpeg's own output goes to the log, so the collected text is just the pid.
    auto pid = testsupport::RunCommand("timeout 90 ffmpeg -nostdin -v error " + args + " > " + log + " 2>&1 & echo $!").output;
    // Text that is no number gives 0. Callers must check for a value above 0 before using it,
    // since kill with pid 0 signals the caller's whole process group.
    return std::atoi(pid.c_str());
  }
  static LiveEngine* e;
  static LivePublisher* pub;
  static uint16_t port;
};
LiveEngine* RTSPPluginTest::e = nullptr;
LivePublisher* RTSPPluginTest::pub = nullptr;
uint16_t RTSPPluginTest::port = 0;

const std::string kTCP = "-rtsp_transport tcp";
const std::string kUDP = "-rtsp_transport udp";

TEST_F(RTSPPluginTest, FFmpegPublishesAndEveryViewerDecodes) {
  std::string clip = testsupport::ClipPath();
  std::string log = testsupport::TempPath("rtsp-publish.log");
  // "-re" sends at the clip's own pace and "-stream_loop -1" repeats it without end, so the stream
  // is still live for every viewer below. "-c copy" passes the clip's encoded data through
  // unchanged.
  int ffmpeg = Background("-re -stream_loop -1 -i " + clip + " -c copy -f rtsp " + kTCP + " " + URL("live/ff"), log);
  ASSERT_GT(ffmpeg, 0);
  ASSERT_TRUE(testsupport::WaitUntil([] { return HasStream("live/ff"); }, 20s)) << testsupport::ReadFile(log);
  for (auto& t : {kTCP, kUDP}) {
    SCOPED_TRACE(t);
    auto out = Probe(URL("live/ff"), t);
    EXPECT_NE(out.find("h264,video,320,240"), std::string::npos) << out;
    EXPECT_NE(out.find("aac,audio"), std::string::npos) << out;
    ExpectDecodes(URL("live/ff"), t);
  }
  // The same stream read over HTTP-FLV shows that what came in by RTSP is usable by another
  // protocol's output.
  ExpectDecodes(FLV("live/ff"));
  // ffmpeg logs errors only, so an empty file means the publisher met none. It is read before the
  // kill, as being stopped could add lines.
  EXPECT_EQ(testsupport::ReadFile(log), "");
  ::kill(ffmpeg, SIGTERM);
}

// H.265 with G.711 A-law, published over UDP (RTP into the shared port), played over TCP.
TEST_F(RTSPPluginTest, H265AndG711PublishedOverUDPPlay) {
  std::string log = testsupport::TempPath("rtsp-publish-265.log");
  // At 25 frames a second, keyint=25 gives a key frame at least once a second, so a player that
  // joins late soon has a point to start decoding from. The audio is made mono at 8000 Hz, the
  // usual form of G.711.
  int ffmpeg = Background("-re -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=8000 "
                          "-c:v libx265 -preset ultrafast -x265-params log-level=error:keyint=25 -c:a pcm_alaw -ar 8000 "
                          "-ac 1 -f rtsp " + kUDP + " " + URL("live/hevc"),
                          log);
  ASSERT_GT(ffmpeg, 0);
  ASSERT_TRUE(testsupport::WaitUntil([] { return HasStream("live/hevc"); }, 20s)) << testsupport::ReadFile(log);
  auto out = Probe(URL("live/hevc"), kTCP);
  EXPECT_NE(out.find("hevc,video,320,240"), std::string::npos) << out;
  EXPECT_NE(out.find("pcm_alaw,audio"), std::string::npos) << out;
  ExpectDecodes(URL("live/hevc"), kTCP);
  ::kill(ffmpeg, SIGTERM);
}

// A stream published another way (FLV bodies into the engine) plays over both transports.
TEST_F(RTSPPluginTest, EngineStreamPlaysOverTCPAndUDP) {
  for (auto& t : {kTCP, kUDP}) {
    SCOPED_TRACE(t);
    auto out = Probe(URL("live/test"), t);
    EXPECT_NE(out.find("h264,video,320,240"), std::string::npos) << out;
    EXPECT_NE(out.find("aac,audio"), std::string::npos) << out;
    ExpectDecodes(URL("live/test"), t);
  }
}

TEST_F(RTSPPluginTest, RequestsAreAnswered) {
  HandClient h(port);
  auto opt = h.Ask("OPTIONS", URL("live/test"));
  ASSERT_TRUE(opt);
  EXPECT_EQ(opt->status, 200);
  EXPECT_NE(opt->Header("Public").find("DESCRIBE"), std::string_view::npos);
  EXPECT_NE(opt->Header("Public").find("ANNOUNCE"), std::string_view::npos);
  // All rows run on one connection, in order, so each refusal must leave it usable for the next.
  // They have to stay ahead of the successful DESCRIBE below: the 455 rows expect a connection on
  // which nothing has been described or announced.
  struct Case {
    const char* name;
    std::string method, url;
    std::vector<std::pair<std::string, std::string>> headers;
    bool cseq;
    int want;
  } cases[] = {
      {"no CSeq", "OPTIONS", URL("live/test"), {}, false, 400},
      {"unknown method", "REDIRECT", URL("live/test"), {}, true, 501},
      {"play before describe", "PLAY", URL("live/test"), {}, true, 455},
      {"setup before describe", "SETUP", URL("live/test/streamid=0"), {{"Transport", "RTP/AVP/TCP;interleaved=0-1"}}, true, 455},
      {"record before announce", "RECORD", URL("live/test"), {}, true, 455},
      {"unknown stream", "DESCRIBE", URL("live/nobody"), {}, true, 404},
      {"not an rtsp url", "DESCRIBE", "http://x/live/test", {}, true, 400},
      {"announce of a bad description", "ANNOUNCE", URL("live/bad"), {{"Content-Type", "application/sdp"}}, true, 400},
      {"keep-alive", "GET_PARAMETER", URL("live/test"), {}, true, 200},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = h.Ask(c.method, c.url, c.headers, c.cseq);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.want);
  }
  // Describe, then set up what does not exist, over what we do not serve, and in another session.
  auto d = h.Ask("DESCRIBE", URL("live/test"));
  ASSERT_TRUE(d);
  ASSERT_EQ(d->status, 200);
  EXPECT_EQ(d->Header("Content-Type"), "application/sdp");
  EXPECT_EQ(d->Header("Content-Base"), URL("live/test") + "/");
  auto sdp = rtsp::ParseSDP(d->body);
  ASSERT_TRUE(sdp);
  ASSERT_EQ(sdp->media.size(), 2u);
  EXPECT_EQ(sdp->media[0].encoding, "H264");
  // These parameters carry the H.264 parameter sets and, further down, the AAC configuration,
  // which a player needs to set up its decoders from the description.
  EXPECT_NE(sdp->media[0].fmtp["sprop-parameter-sets"], "");
  EXPECT_EQ(sdp->media[1].encoding, "MPEG4-GENERIC");
  EXPECT_NE(sdp->media[1].fmtp["config"], "");
  // The refused transport must not spoil the description: the next SETUP of the same medium on
  // this connection succeeds.
  auto multicast = h.Ask("SETUP", URL("live/test/streamid=0"), {{"Transport", "RTP/AVP;multicast"}});
  ASSERT_TRUE(multicast);
  EXPECT_EQ(multicast->status, 461);
  auto s = h.Ask("SETUP", URL("live/test/streamid=0"), {{"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1"}});
  ASSERT_TRUE(s);
  ASSERT_EQ(s->status, 200);
  EXPECT_EQ(s->Header("Transport"), "RTP/AVP/TCP;unicast;interleaved=0-1");
  ASSERT_NE(s->Header("Session"), "");
  // A foreign id is refused with 454, and PLAY works once the real id is back, so the refusal did
  // not end the session.
  h.session = "not-ours";
  auto other = h.Ask("PLAY", URL("live/test"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 454);
  h.session = std::string(s->Header("Session").substr(0, s->Header("Session").find(';')));
  auto play = h.Ask("PLAY", URL("live/test"));
  ASSERT_TRUE(play);
  EXPECT_EQ(play->status, 200);
  // Only the video was set up: RTP arrives on its channel alone.
  ASSERT_TRUE(testsupport::WaitUntil([&] { h.Next(100ms); return h.frames.size() > 20; }, 10s));
  // SETUP assigned 0 to RTP and 1 to RTCP. Any other number here would mean media that was not
  // asked for, or RTCP sent on this connection.
  for (int ch : h.frames) EXPECT_EQ(ch, 0);
  auto bye = h.Ask("TEARDOWN", URL("live/test"));
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->status, 200);
}

// A player over UDP gets RTP from the shared port; when it neither asks nor reports for the
// session's time-out, the server ends the session and its connection.
TEST_F(RTSPPluginTest, UDPPlayerGetsRTPAndIdleSessionEnds) {
  // The system picks the port, and its number is then announced to the server as client_port. The
  // second port of that pair is only named; the test opens no socket for it and sends no reports.
  int u = testsupport::BindLoopback(SOCK_DGRAM);
  ASSERT_GE(u, 0);
  int rtp_port = testsupport::PortOf(u);
  HandClient h(port);
  auto d = h.Ask("DESCRIBE", URL("live/test"));
  ASSERT_TRUE(d);
  ASSERT_EQ(d->status, 200);
  auto s = h.Ask("SETUP", URL("live/test/streamid=0"),
                 {{"Transport", "RTP/AVP;unicast;client_port=" + std::to_string(rtp_port) + "-" + std::to_string(rtp_port + 1)}});
  ASSERT_TRUE(s);
  ASSERT_EQ(s->status, 200);
  auto t = rtsp::ParseTransport(s->Header("Transport"));
  ASSERT_TRUE(t && t->server_port) << s->Header("Transport");
  EXPECT_NE(s->Header("Session").find(";timeout=3"), std::string_view::npos);
  h.session = std::string(s->Header("Session").substr(0, s->Header("Session").find(';')));
  auto p = h.Ask("PLAY", URL("live/test"));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->status, 200);
  // Video packets (payload type 96, as described) from the server's RTP port.
  int got = 0;
  while (got < 20) {
    pollfd pf{u, POLLIN, 0};
    // The five seconds apply to each packet, not to all twenty together.
    ASSERT_GT(::poll(&pf, 1, 5000), 0) << "no RTP after " << got << " packets";
    uint8_t buf[2048];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(u, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    // The fixed RTP header is 12 bytes long, and the next checks read its first two.
    ASSERT_GE(n, 12);
    // The version is in the top two bits: a first byte of 0x80 gives 2.
    EXPECT_EQ(buf[0] >> 6, 2);
    // The top bit is the marker, set on some packets, and is masked off: 0xE0 becomes 0x60, which
    // is 96.
    EXPECT_EQ(buf[1] & 0x7f, 96);
    // The sender's port must be the one promised in the SETUP answer. It arrives in network byte
    // order, hence ntohs.
    EXPECT_EQ(ntohs(from.sin_port), t->server_port->first);
    ++got;
  }
  // Nothing has been sent to the server since PLAY, so the idle time is already running. The UDP
  // socket stays open until the end has been seen, so its closing cannot be the cause.
  EXPECT_TRUE(h.c.ReadToEOF(20s)) << "the idle session was not ended";
  ::close(u);
}

TEST_F(RTSPPluginTest, StalledViewerIsDroppedWithoutSlowingThePublisher) {
  // The stalled viewer plays and then reads nothing; its small receive buffer fills at once.
  testsupport::EngineLogCapture logs;
  // The capture above already runs when this viewer connects, so no line about it can be missed.
  HandClient slow(port, 4096);
  ASSERT_TRUE(slow.PlayTCP(URL("live/test")));
  HttpFlvViewer fast(e->port, "/flv/live/test.flv");
  // The other viewer is measured while the stalled connection is still held open and unread. The
  // check for the drop comes afterwards, on that same socket.
  ExpectOthersKeepPace(fast, *pub);
  ExpectStalledDropped(logs, slow.c);
}

}  // namespace rtspplugin
