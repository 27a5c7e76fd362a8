// The PS plugin inside a running engine: receiving over the shared TCP and UDP ports, the
// receive and replay APIs, an FLV viewer whose output ffprobe decodes, and the WebSocket PS
// endpoint.
#include "engine/codec/codec.h"
#include "engine/engine.h"
#include "engine/plugin_ops.h"
#include "engine/stream.h"
#include "engine/track/video.h"
#include "engine/util/task.h"
#include "plugins/ps/early_packets.h"
#include "plugins/ps/ps_config.h"
#include "ps_test_util.h"
#include "support/http_client.h"
#include "support/wait.h"
#include "support/coro_test.h"
#include "support/engine_log_capture.h"
#include "support/engine_on_runtime.h"
#include "support/fast_timings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::coro::RunTest;
using testsupport::coro::Sleep;
using testsupport::coro::WaitUntil;
using pstest::Bytes;
using pstest::RecordingPublisher;
namespace fs = std::filesystem;
namespace ps = plugins::ps;

namespace psplugintest {

using EngineUp = testsupport::EngineOnRuntime;

// The engine with the PS plugin (relay mode 2), for the whole suite.
std::unique_ptr<EngineUp> StartEngine() {
  ps::InstallPSPlugin();
  return std::make_unique<EngineUp>("global:\n  loglang: en\n  loglevel: debug\nps:\n  relaymode: 2\n", "ps-plugin-test");
}

using Device = ps_fixtures::RtpTcpDevice;

void SendUDP(uint16_t port, const std::vector<Bytes>& packets) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (size_t i = 0; i < packets.size(); ++i) {
    sendto(fd, packets[i].data(), packets[i].size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Loopback drops what the receiver's queue cannot take: keep the burst modest.
    if (i % 32 == 31) usleep(1000);
  }
  close(fd);
}

// A publisher of the plugin that records what it demultiplexes.
std::shared_ptr<RecordingPublisher> NewRecorder() { return std::make_shared<RecordingPublisher>(ps::PSPluginConfig()); }

ps::ReceiveOptions Opts(std::string path, uint32_t ssrc, std::string port) {
  ps::ReceiveOptions o;
  o.StreamPath = std::move(path);
  o.SSRC = ssrc;
  o.Port = std::move(port);
  return o;
}

// FLV tags of a subscriber, into a file.
class FileWriter : public engine::AsyncWriter {
 public:
  explicit FileWriter(const std::string& path) : f_(std::fopen(path.c_str(), "wb")) {
    std::fwrite(engine::codec::FLVHeader.data(), 1, engine::codec::FLVHeader.size(), f_);
  }
  ~FileWriter() override { std::fclose(f_); }
  asio::awaitable<engine::util::Error> WriteBuffers(std::span<const asio::const_buffer> bufs) override {
    for (auto& b : bufs) std::fwrite(b.data(), 1, b.size(), f_);
    std::fflush(f_);
    co_return engine::util::Error();
  }

 private:
  std::FILE* f_;
};

// Writes its FLV tags to the file connection and counts the video tags.
class FLVViewer : public engine::Subscriber {
 public:
  asio::awaitable<engine::util::Error> OnFLV(const engine::FLVFrame& f) override {
    auto err = co_await Subscriber::OnFLV(f);
    if (f.IsVideo()) ++videoTags;
    co_return err;
  }
  std::atomic<size_t> videoTags{0};
};

// Closes the stream of path and waits until it is gone (nothing of it outlives the test).
void CloseStream(const std::string& path) {
  if (auto s = engine::AllStreams().Get(path)) s->Close();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !engine::AllStreams().Has(path); }, 5s)) << path;
}

}  // namespace psplugintest

using namespace psplugintest;

class PSPluginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { engine_ = StartEngine(); }
  static void TearDownTestSuite() { engine_.reset(); }
  void SetUp() override { ASSERT_TRUE(engine_->up); }
  static inline std::unique_ptr<EngineUp> engine_;
};

TEST_F(PSPluginTest, SharedTcpPortRoutesTwoSSRCsToTheirStreamsAndAnFLVViewerDecodes) {
  const uint16_t port = testsupport::FreePort();
  const std::string listen = "tcp:127.0.0.1:" + std::to_string(port);
  struct Cam {
    std::string path;
    uint32_t ssrc;
    const ps_fixtures::Clip& clip;
    uint8_t audio_codec;
    const char* ffprobe_audio;
  };
  const Cam cams[] = {
      {"cam/aac", 100000001, ps_fixtures::H264AacClip(), engine::codec::CodecID_AAC, "aac"},
      {"cam/g711", 100000002, ps_fixtures::H264G711Clip(), engine::codec::CodecID_PCMA, "pcm_alaw"},
  };
  std::vector<std::shared_ptr<RecordingPublisher>> pubs;
  for (const auto& c : cams) {
    auto pub = NewRecorder();
    auto err = engine_->On(ps::PSPluginConfig().Receive(pub, Opts(c.path, c.ssrc, listen)));
    ASSERT_FALSE(err) << err.text();
    pubs.push_back(pub);
  }
  // A viewer of the first stream, waiting before any media arrives.
  const std::string flv = ps_fixtures::TempDir() + "/view.flv";
  auto viewer = std::make_shared<FLVViewer>();
  viewer->SetIO(std::make_shared<FileWriter>(flv));
  std::promise<engine::util::Error> played;
  engine::util::SpawnDetached(engine_->Executor(), [](std::shared_ptr<FLVViewer> v, std::promise<engine::util::Error>& done) -> asio::awaitable<void> {
    done.set_value(co_await engine::SubscribeBlock(*ps::PSPluginConfig().plugin, "cam/aac", v, engine::PlayMode::FLV));
  }(viewer, played));
  // The clip has one key frame, its first: the viewer must be in before it.
  ASSERT_TRUE(testsupport::WaitUntil([] {
    auto s = engine::AllStreams().Get("cam/aac");
    return s && s->Subscribers.Len() == 1;
  }, 10s));

  std::vector<std::vector<Bytes>> packets;
  std::vector<std::unique_ptr<Device>> devices;
  for (const auto& c : cams) {
    packets.push_back(pstest::ClipPackets(c.clip, c.ssrc, 1));
    devices.push_back(std::make_unique<Device>(port));
    ASSERT_TRUE(devices.back()->connected);
  }
  ASSERT_TRUE(devices[1]->SendFramed(packets[1]));
  // The watched camera sends in real time, as a camera does: a viewer that falls behind a
  // faster source skips ahead to its newest key frame.
  ASSERT_TRUE(devices[0]->SendPaced(packets[0]));
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(cams[i].path);
    auto want = pstest::Reference(packets[i]);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return pubs[i]->VideoFrames() == want.video.size() && pubs[i]->AudioFrames() == want.audio.size(); }, 10s))
        << pubs[i]->VideoFrames() << " of " << want.video.size();
    EXPECT_EQ(pubs[i]->Recorded().video, want.video);
    ASSERT_TRUE(pubs[i]->VideoTrack && pubs[i]->AudioTrack);
    EXPECT_EQ(pubs[i]->VideoTrack->CodecID, engine::codec::CodecID_H264);
    EXPECT_EQ(pubs[i]->AudioTrack->CodecID, cams[i].audio_codec);
    EXPECT_EQ(pubs[i]->Drops(), 0u);
  }
  // The viewer plays in real time: wait for its tags (the sequence header and every frame of the
  // clip but the last two), then let ffprobe judge the file.
  const size_t frames = cams[0].clip.video_count;
  EXPECT_TRUE(testsupport::WaitUntil([&] { return viewer->videoTags.load() + 2 >= frames + 1; }, 10s))
      << viewer->videoTags.load() << " tags of " << frames << " frames";
  viewer->Stop();
  ASSERT_EQ(played.get_future().wait_for(10s), std::future_status::ready);
  const std::string probe = ps_fixtures::RunCommand(
      "ffprobe -v error -count_frames -show_entries stream=codec_name,nb_read_frames -of csv=p=0 " + flv);
  EXPECT_NE(probe.find("h264,"), std::string::npos) << probe;
  EXPECT_NE(probe.find("aac,"), std::string::npos) << probe;
  const auto comma = probe.find("h264,");
  const int decoded = comma == std::string::npos ? 0 : std::atoi(probe.c_str() + comma + 5);
  // B-frames whose later reference never reached the track cannot be decoded at the end.
  EXPECT_GE(size_t(decoded) + 2, frames) << probe;
  for (const auto& c : cams) CloseStream(c.path);
}

TEST_F(PSPluginTest, EarlyConnectionIsDeliveredOnceTheReceiveBinds) {
  const uint16_t port = testsupport::FreePort();
  const std::string listen = "tcp:127.0.0.1:" + std::to_string(port);
  // The shared listener exists already (another camera), the device is early for its own SSRC.
  auto other = NewRecorder();
  ASSERT_FALSE(engine_->On(ps::PSPluginConfig().Receive(other, Opts("cam/other", 1, listen))));
  const auto packets = pstest::ClipPackets(ps_fixtures::H264AacClip(), 4242, 7);
  Device dev(port);
  ASSERT_TRUE(dev.connected);
  ASSERT_TRUE(dev.SendFramed(packets, 0, packets.size() / 2));
  ASSERT_TRUE(testsupport::WaitUntil([] { return ps::PSPluginConfig().FindStream(4242) != nullptr; }, 5s));
  std::this_thread::sleep_for(1s);  // the device is a second early
  auto pub = NewRecorder();
  ASSERT_FALSE(engine_->On(ps::PSPluginConfig().Receive(pub, Opts("cam/early", 4242, listen))));
  ASSERT_TRUE(dev.SendFramed(packets, packets.size() / 2));
  auto want = pstest::Reference(packets);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return pub->VideoFrames() == want.video.size(); }, 10s));
  EXPECT_EQ(pub->Recorded().video, want.video);
  EXPECT_EQ(pub->Recorded().audio, want.audio);
  CloseStream("cam/early");
  CloseStream("cam/other");
  // The publisher frees its SSRC when the close reaches it, after the stream left the registry.
  EXPECT_TRUE(testsupport::WaitUntil([] { return ps::PSPluginConfig().FindStream(4242) == nullptr; }, 5s));
}

TEST_F(PSPluginTest, ConnectionWithoutPublisherEndsAndLeavesNoRegistration) {
  const auto saved = ps::PublisherWaitTimeout();
  ps::PublisherWaitTimeout() = 300ms;
  const uint16_t port = testsupport::FreePort();
  const std::string listen = "tcp:127.0.0.1:" + std::to_string(port);
  auto other = NewRecorder();
  ASSERT_FALSE(engine_->On(ps::PSPluginConfig().Receive(other, Opts("cam/other2", 2, listen))));
  const auto packets = pstest::ClipPackets(ps_fixtures::H264AacClip(), 777, 1);
  {
    testsupport::EngineLogCapture logs;
    Device dev(port);
    ASSERT_TRUE(dev.SendFramed(packets, 0, 10));
    EXPECT_TRUE(dev.ClosedByServer(5s));
    EXPECT_TRUE(testsupport::WaitUntil([&] {
      for (auto& l : logs.Lines()) {
        if (l.find("publisher not found") != std::string::npos) return true;
      }
      return false;
    }, 5s));
    EXPECT_TRUE(testsupport::WaitUntil([] { return ps::PSPluginConfig().FindStream(777) == nullptr; }, 5s));
  }
  ps::PublisherWaitTimeout() = saved;
  // The camera's real connection after the invite is served.
  auto pub = NewRecorder();
  ASSERT_FALSE(engine_->On(ps::PSPluginConfig().Receive(pub, Opts("cam/late", 777, listen))));
  Device dev(port);
  ASSERT_TRUE(dev.SendFramed(packets));
  auto want = pstest::Reference(packets);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return pub->VideoFrames() == want.video.size(); }, 10s));
  CloseStream("cam/late");
  CloseStream("cam/other2");
}

TEST_F(PSPluginTest, SecondConnectionOfAnSSRCIsRefusedAndAStrayByteIsSkipped) {
  const uint16_t port = testsupport::FreePort();
  const std::string listen = "tcp:127.0.0.1:" + std::to_string(port);
  auto pub = NewRecorder();
  ASSERT_FALSE(engine_->On(ps::PSPluginConfig().Receive(pub, Opts("cam/stray", 31337, listen))));
  const auto packets = pstest::ClipPackets(ps_fixtures::H264AacClip(), 31337, 1);
  Device dev(port);
  ASSERT_TRUE(dev.SendFramed(packets, 0, 20));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return ps::PSPluginConfig().FindStream(31337)->Conn() != 0; }, 5s));
  Device intruder(port);
  ASSERT_TRUE(intruder.SendFramed(packets, 0, 1));
  EXPECT_TRUE(intruder.ClosedByServer(5s));
  // One stray byte between two packets.
  ASSERT_TRUE(dev.Send(Bytes{0x5A}));
  ASSERT_TRUE(dev.SendFramed(packets, 20));
  auto want = pstest::Reference(packets);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return pub->VideoFrames() == want.video.size(); }, 10s))
      << pub->VideoFrames() << " of " << want.video.size();
  EXPECT_EQ(pub->Recorded().video, want.video);
  EXPECT_EQ(pub->Drops(), 0u);
  CloseStream("cam/stray");
}

// A read returns whatever the device's writes delivered so far: a packet, part of one, a length
// prefix alone. However the writes cut the stream, every frame arrives unchanged.
TEST_F(PSPluginTest, EveryFrameArrivesHoweverTheWritesCutTheStream) {
  const uint16_t port = testsupport::FreePort();
  const std::string listen = "tcp:127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* name;
    size_t cut;   // bytes of a framed packet in its first write (0: the whole packet)
    bool pause;   // a pause after the first write, so that a read takes it alone
  };
  const Case cases[] = {
      {"packet per write, paused", 0, true},
      {"length prefix alone, paused", 2, true},
      {"header cut, paused", 7, true},
      {"payload cut, paused", 600, true},
  };
  uint32_t ssrc = 880000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "cam/cut" + std::to_string(++ssrc);
    auto pub = NewRecorder();
    ASSERT_FALSE(engine_->On(ps::PSPluginConfig().Receive(pub, Opts(path, ssrc, listen))));
    const auto packets = pstest::ClipPackets(ps_fixtures::H264AacClip(), ssrc, 1);
    Device dev(port);
    ASSERT_TRUE(dev.connected);
    // The first frames are cut as the case says, the rest follows in one write.
    const size_t cut_packets = std::min<size_t>(packets.size(), 60);
    for (size_t i = 0; i < cut_packets; ++i) {
      const Bytes framed = ps_fixtures::Frame4571(packets[i]);
      const size_t first = c.cut == 0 ? framed.size() : std::min(c.cut, framed.size());
      ASSERT_TRUE(dev.Send(std::span(framed).first(first)));
      if (c.pause) std::this_thread::sleep_for(3ms);
      if (first < framed.size()) ASSERT_TRUE(dev.Send(std::span(framed).subspan(first)));
    }
    ASSERT_TRUE(dev.SendFramed(packets, cut_packets));
    auto want = pstest::Reference(packets);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return pub->VideoFrames() == want.video.size() && pub->AudioFrames() == want.audio.size(); }, 10s))
        << pub->VideoFrames() << " of " << want.video.size();
    EXPECT_EQ(pub->Recorded().video, want.video);
    EXPECT_EQ(pub->Recorded().audio, want.audio);
    EXPECT_EQ(pub->Drops(), 0u);
    CloseStream(path);
  }
}

TEST_F(PSPluginTest, SharedUdpPortRoutesBySSRCDumpsAndReplays) {
  const uint16_t port = testsupport::FreeUdpPort();
  const std::string dumpDir = "ps_test_dump_" + std::to_string(getpid());
  auto pub = NewRecorder();
  auto o = Opts("cam/udp", 5150, "udp:127.0.0.1:" + std::to_string(port));
  o.Dump = dumpDir;
  ASSERT_FALSE(engine_->On(ps::PSPluginConfig().Receive(pub, o)));
  const auto packets = pstest::ClipPackets(ps_fixtures::H264G711Clip(), 5150, 60000);
  // Datagrams of nobody's SSRC are dropped.
  SendUDP(port, pstest::ClipPackets(ps_fixtures::H264G711Clip(), 999, 1));
  SendUDP(port, packets);
  auto want = pstest::Reference(packets);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return pub->VideoFrames() == want.video.size(); }, 10s))
      << pub->VideoFrames() << " of " << want.video.size();
  EXPECT_EQ(pub->Recorded().video, want.video);
  ASSERT_TRUE(pub->AudioTrack);
  EXPECT_EQ(pub->AudioTrack->CodecID, engine::codec::CodecID_PCMA);
  CloseStream("cam/udp");
  const std::string dumpFile = dumpDir + "/cam/udp";
  EXPECT_EQ(fs::file_size(dumpFile), [&] {
    size_t n = 0;
    for (auto& p : packets) n += 6 + p.size();
    return n;
  }());
  auto r = testsupport::Fetch("GET", engine_->port, "/ps/api/replay?streamPath=replay/udp&dump=" + dumpFile);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
  EXPECT_TRUE(testsupport::WaitUntil([] {
    auto s = engine::AllStreams().Get("replay/udp");
    auto p = s ? s->GetPublisher() : nullptr;
    return p && p->VideoTrack && p->AudioTrack;
  }, 10s));
  CloseStream("replay/udp");
  fs::remove_all(dumpDir);
}

TEST_F(PSPluginTest, ReceiveAndReplayAPIAnswers) {
  const uint16_t port = testsupport::FreePort();
  const std::string portArg = "tcp:127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* name;
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"ssrc not a number", "/ps/api/receive?streamPath=api/a&ssrc=abc&port=" + portArg, 500, ""},
      {"receive", "/ps/api/receive?streamPath=api/a&ssrc=6000&reuse=1&port=" + portArg, 200, "ok"},
      {"ssrc taken", "/ps/api/receive?streamPath=api/b&ssrc=6000&reuse=1&port=" + portArg, 500, "ssrc 6000 already exists\n"},
      {"dump outside its directory", "/ps/api/receive?streamPath=../../etc/x&dump=d&ssrc=6001&port=" + portArg, 500,
       "dump path leaves the dump directory\n"},
      {"replay of a missing file", "/ps/api/replay?dump=no/such/file", 500, ""},
      {"replay outside the working directory", "/ps/api/replay?dump=/etc/passwd", 500, "dump path leaves the dump directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testsupport::Fetch("GET", engine_->port, c.target);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status) << r->body;
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body);
    }
    if (c.status == 500) {
      EXPECT_TRUE(!r->body.empty() && r->body.back() == '\n') << r->body;
    }
  }
  // The failed dump request left its SSRC free.
  EXPECT_EQ(ps::PSPluginConfig().FindStream(6001), nullptr);
  CloseStream("api/a");
  EXPECT_TRUE(testsupport::WaitUntil([] { return ps::PSPluginConfig().FindStream(6000) == nullptr; }, 5s));
}

TEST_F(PSPluginTest, WebSocketViewerGetsTheMapThenPacksAndTalksBack) {
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  const uint16_t port = testsupport::FreePort();
  auto pub = NewRecorder();
  ASSERT_FALSE(engine_->On(ps::PSPluginConfig().Receive(pub, Opts("cam/ws", 8080, "tcp:127.0.0.1:" + std::to_string(port)))));
  const auto packets = pstest::ClipPackets(ps_fixtures::H264AacClip(), 8080, 1);
  Device dev(port);
  ASSERT_TRUE(dev.SendFramed(packets, 0, packets.size() / 2));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return pub->relayTrack && pub->relayTrack->HasPSM(); }, 10s));

  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).expires_after(10s);
  beast::get_lowest_layer(ws).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), engine_->port));
  ws.handshake("127.0.0.1", "/ps/cam/ws");
  beast::flat_buffer buf;
  ws.read(buf);
  auto first = beast::buffers_to_string(buf.data());
  ASSERT_GE(first.size(), 6u);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 4), (Bytes{0, 0, 1, 0xBC}));
  ASSERT_TRUE(dev.SendFramed(packets, packets.size() / 2));
  buf.clear();
  ws.read(buf);
  auto second = beast::buffers_to_string(buf.data());
  ASSERT_GE(second.size(), 4u);
  EXPECT_EQ(Bytes(second.begin(), second.begin() + 3), (Bytes{0, 0, 1}));
  // Talkback: an RTP message becomes the stream's "voice" track.
  ws.binary(true);
  const Bytes payload(160, 0xD5);
  auto rtp = ps_fixtures::RtpPacket(1, 0, 42, payload, 8);
  ws.write(asio::buffer(rtp));
  EXPECT_TRUE(testsupport::WaitUntil([] {
    auto s = engine::AllStreams().Get("cam/ws");
    return s && s->Tracks.Get("voice") != nullptr;
  }, 5s));
  beast::error_code ec;
  ws.close(websocket::close_code::normal, ec);
  CloseStream("cam/ws");
}

TEST_F(PSPluginTest, WithRelayModeZeroAWebSocketViewerGetsNothing) {
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  const uint16_t port = testsupport::FreePort();
  // A publisher takes the relay mode when it is made.
  ps::PSPluginConfig().RelayMode = 0;
  auto pub = NewRecorder();
  ps::PSPluginConfig().RelayMode = 2;
  ASSERT_FALSE(engine_->On(ps::PSPluginConfig().Receive(pub, Opts("cam/ws0", 8081, "tcp:127.0.0.1:" + std::to_string(port)))));
  const auto packets = pstest::ClipPackets(ps_fixtures::H264AacClip(), 8081, 1);
  Device dev(port);
  ASSERT_TRUE(dev.SendFramed(packets));
  const auto want = pstest::Reference(packets);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return pub->VideoFrames() == want.video.size(); }, 10s));
  EXPECT_EQ(pub->relayTrack, nullptr);
  auto stream = engine::AllStreams().Get("cam/ws0");
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->Tracks.Get("ps"), nullptr);

  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), engine_->port));
  ws.handshake("127.0.0.1", "/ps/cam/ws0");
  beast::flat_buffer buf;
  bool got = false;
  ws.async_read(buf, [&](beast::error_code ec, size_t) { got = !ec; });
  io.run_for(1s);
  EXPECT_FALSE(got) << "a message arrived without a ps track";
  beast::get_lowest_layer(ws).close();
  io.run_for(100ms);
  CloseStream("cam/ws0");
}

// A publisher is fed by the connection that reached it first: a second connection on its private
// port is refused, and datagrams claiming its SSRC on a shared UDP port are ignored (logged once).
TEST_F(PSPluginTest, OnePublisherIsFedByOneReader) {
  const uint16_t port = testsupport::FreePort();
  const uint16_t uport = testsupport::FreeUdpPort();
  testsupport::EngineLogCapture logs;
  auto pub = NewRecorder();
  auto o = Opts("cam/one", 4711, "tcp:127.0.0.1:" + std::to_string(port));
  o.Reuse = false;
  ASSERT_FALSE(engine_->On(ps::PSPluginConfig().Receive(pub, o)));
  auto udpPub = NewRecorder();
  ASSERT_FALSE(engine_->On(ps::PSPluginConfig().Receive(udpPub, Opts("cam/oneudp", 4712, "udp:127.0.0.1:" + std::to_string(uport)))));
  const auto packets = pstest::ClipPackets(ps_fixtures::H264AacClip(), 4711, 1);
  const size_t half = packets.size() / 2;
  Device dev(port);
  ASSERT_TRUE(dev.SendFramed(packets, 0, half));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return pub->VideoFrames() > 0; }, 10s));
  Device intruder(port);
  ASSERT_TRUE(intruder.connected);
  (void)intruder.SendFramed(packets, half, half + 5);
  EXPECT_TRUE(intruder.ClosedByServer(5s));
  // The next packets' numbers with other bytes, on the shared UDP port.
  std::vector<Bytes> spoofed;
  for (size_t i = half; i < half + 5; ++i) {
    Bytes p(packets[i].begin(), packets[i].begin() + 12);
    p.resize(packets[i].size(), 0xEE);
    spoofed.push_back(p);
  }
  SendUDP(uport, spoofed);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return logs.Count("second reader refused") >= 2; }, 5s));
  ASSERT_TRUE(dev.SendFramed(packets, half));
  auto want = pstest::Reference(packets);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return pub->VideoFrames() == want.video.size(); }, 10s))
      << pub->VideoFrames() << " of " << want.video.size();
  EXPECT_EQ(pub->Recorded().video, want.video);
  EXPECT_EQ(pub->Drops(), 0u);
  // Once per reader and publisher, not per packet.
  EXPECT_EQ(logs.Count("second reader refused"), 2u);
  CloseStream("cam/one");
  CloseStream("cam/oneudp");
}

// A camera that stops sending loses its stream's publisher; the publisher that takes the stream
// over replaces it: the old one stops and its SSRC is free for the next invite.
TEST_F(PSPluginTest, ReplacedPublisherStopsAndFreesItsSSRC) {
  testsupport::FastTimings fast(100ms);
  const uint16_t port = testsupport::FreePort();
  const std::string listen = "tcp:127.0.0.1:" + std::to_string(port);
  auto& conf = ps::PSPluginConfig();
  const auto saved = conf.Publish;
  conf.Publish.PublishTimeout = std::chrono::milliseconds(300);
  conf.Publish.WaitCloseTimeout = std::chrono::seconds(30);
  auto pub1 = NewRecorder();
  ASSERT_FALSE(engine_->On(conf.Receive(pub1, Opts("cam/replaced", 5001, listen))));
  conf.Publish = saved;
  const auto packets = pstest::ClipPackets(ps_fixtures::H264AacClip(), 5001, 1);
  Device dev(port);
  ASSERT_TRUE(dev.SendFramed(packets, 0, packets.size() / 2));
  auto stream = engine::AllStreams().Get("cam/replaced");
  ASSERT_TRUE(stream);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return stream->State() == engine::StreamState::WaitPublish; }, 10s));
  auto pub2 = NewRecorder();
  ASSERT_FALSE(engine_->On(conf.Receive(pub2, Opts("cam/replaced", 5002, listen))));
  EXPECT_EQ(stream->GetPublisher(), pub2);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return pub1->IsClosed(); }, 5s));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return conf.FindStream(5001) == nullptr; }, 5s));
  EXPECT_TRUE(dev.ClosedByServer(5s));
  auto pub3 = NewRecorder();
  auto err = engine_->On(conf.Receive(pub3, Opts("cam/again", 5001, listen)));
  EXPECT_FALSE(err) << err.text();
  CloseStream("cam/again");
  CloseStream("cam/replaced");
}

// With relaying the "ps" track exists from the start; a camera that never sends must not keep the
// stream (and its SSRC) for ever.
TEST_F(PSPluginTest, RelayStreamOfASilentCameraTimesOut) {
  testsupport::FastTimings fast(100ms);
  auto& conf = ps::PSPluginConfig();
  const auto saved = conf.Publish;
  conf.Publish.PublishTimeout = std::chrono::milliseconds(300);
  auto pub = NewRecorder();
  ASSERT_FALSE(engine_->On(conf.Receive(pub, Opts("cam/silent", 6100, "tcp:127.0.0.1:" + std::to_string(testsupport::FreePort())))));
  conf.Publish = saved;
  ASSERT_TRUE(pub->relayTrack);
  EXPECT_TRUE(testsupport::WaitUntil([] { return !engine::AllStreams().Has("cam/silent"); }, 10s));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return conf.FindStream(6100) == nullptr; }, 5s));
}

// Connections that wait for their publisher keep their packets at two bytes over their size, and
// all of them together within one bound: the connection that comes late gets what is left.
TEST_F(PSPluginTest, EarlyPacketsAreBoundedAcrossConnections) {
  auto& limit = ps::EarlyPackets::Limit();
  const size_t savedLimit = limit;
  const auto savedWait = ps::PublisherWaitTimeout();
  limit = 65536;
  ps::PublisherWaitTimeout() = 30s;
  const uint16_t port = testsupport::FreePort();
  const std::string listen = "tcp:127.0.0.1:" + std::to_string(port);
  auto other = NewRecorder();
  ASSERT_FALSE(engine_->On(ps::PSPluginConfig().Receive(other, Opts("cam/early3", 7000, listen))));
  // RTP headers without payload: 12 bytes, the smallest packet there is.
  auto tiny = [](uint32_t ssrc, size_t n) {
    std::vector<Bytes> v;
    for (uint16_t i = 0; i < n; ++i) v.push_back(ps_fixtures::RtpPacket(i, 0, ssrc, Bytes{}));
    return v;
  };
  testsupport::EngineLogCapture logs;
  const size_t base = ps::EarlyPackets::Held();
  Device a(port);
  ASSERT_TRUE(a.SendFramed(tiny(7001, 4000)));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return ps::EarlyPackets::Held() == base + 4000 * 14; }, 10s))
      << ps::EarlyPackets::Held();
  // b sends what fits and one packet more: the drop of its last packet is logged once all of them
  // were read, so none is still on its way when the publisher comes.
  Device b(port);
  const size_t fit = (65536 - base - 4000 * 14) / 14;
  ASSERT_TRUE(b.SendFramed(tiny(7002, fit + 1)));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return logs.Count("early packets dropped") == 1; }, 10s));
  EXPECT_EQ(ps::EarlyPackets::Held(), base + (4000 + fit) * 14);
  auto pub = NewRecorder();
  ASSERT_FALSE(engine_->On(ps::PSPluginConfig().Receive(pub, Opts("cam/early4", 7002, listen))));
  // The connection meets its publisher with its next packet: what was kept goes first, in order.
  ASSERT_TRUE(b.SendFramed({ps_fixtures::RtpPacket(uint16_t(fit), 0, 7002, Bytes{})}));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return ps::EarlyPackets::Held() == base + 4000 * 14; }, 10s));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return pub->LastSeq() == fit; }, 10s)) << pub->LastSeq();
  limit = savedLimit;
  ps::PublisherWaitTimeout() = savedWait;
  CloseStream("cam/early4");
  CloseStream("cam/early3");
}

// Some cameras send another SSRC than the one offered (0, or their own). On the shared TCP port
// such a connection is bound by its address when exactly one stream waits for that host.
TEST_F(PSPluginTest, CameraSendingAnotherSSRCIsBoundByItsAddressWhenUnambiguous) {
  const uint16_t port = testsupport::FreePort();
  const std::string listen = "tcp:127.0.0.1:" + std::to_string(port);
  const auto packets = pstest::ClipPackets(ps_fixtures::H264AacClip(), 0, 3);
  {
    testsupport::EngineLogCapture logs;
    auto pub = NewRecorder();
    auto o = Opts("cam/ssrc0", 5555, listen);
    o.PeerHost = "127.0.0.1";
    ASSERT_FALSE(engine_->On(ps::PSPluginConfig().Receive(pub, o)));
    Device dev(port);
    ASSERT_TRUE(dev.SendFramed(packets));
    auto want = pstest::Reference(packets);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return pub->VideoFrames() == want.video.size(); }, 10s));
    EXPECT_EQ(pub->Recorded().video, want.video);
    EXPECT_EQ(ps::PSPluginConfig().FindStream(0), nullptr);
    bool logged = false;
    for (auto& l : logs.Lines()) logged = logged || l.find("ssrc mismatch") != std::string::npos;
    EXPECT_TRUE(logged);
    CloseStream("cam/ssrc0");
    EXPECT_TRUE(testsupport::WaitUntil([] { return ps::PSPluginConfig().FindStream(5555) == nullptr; }, 5s));
  }
  // Two streams waiting for one host (or none naming it): the connection is not guessed.
  const auto saved = ps::PublisherWaitTimeout();
  ps::PublisherWaitTimeout() = 300ms;
  for (int waiting : {2, 0}) {
    SCOPED_TRACE(waiting);
    std::vector<std::shared_ptr<RecordingPublisher>> pubs;
    for (int i = 0; i < 2; ++i) {
      pubs.push_back(NewRecorder());
      auto o = Opts("cam/wait" + std::to_string(i), 5560 + i, listen);
      if (i < waiting) o.PeerHost = "127.0.0.1";
      ASSERT_FALSE(engine_->On(ps::PSPluginConfig().Receive(pubs.back(), o)));
    }
    Device dev(port);
    ASSERT_TRUE(dev.SendFramed(packets, 0, 10));
    EXPECT_TRUE(dev.ClosedByServer(5s));
    for (auto& p : pubs) EXPECT_EQ(p->VideoFrames(), 0u);
    CloseStream("cam/wait0");
    CloseStream("cam/wait1");
  }
  ps::PublisherWaitTimeout() = saved;
}
