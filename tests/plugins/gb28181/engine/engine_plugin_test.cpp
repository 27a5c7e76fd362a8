// The GB28181 plugin as the media-server launcher installs it, inside the real engine: devices
// registered by sipp are listed on the engine's HTTP server, the HTTP API drives invites,
// playback control, BYE and PTZ against sipp cameras, and a live view runs end to end.
#include "media_server/media_server.h"
#include "tools/media/rtp_device.h"
#include "plugins/gb28181/gb28181_plugin.h"
#include "plugins/gb28181/support/fixture.h"
#include "plugins/gb28181/support/sipp.h"
#include "support/engine_on_runtime.h"
#include "support/http_client.h"
#include "support/wait.h"

#include "engine/codec/codec.h"
#include "engine/engine.h"
#include "engine/executor.h"
#include "engine/publisher.h"
#include "engine/stream.h"
#include "engine/track/audio.h"
#include "engine/track/video.h"
#include "engine/util/task.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <future>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace gb = plugins::gb28181;
using gbtest::kChannel;
using gbtest::kDevice;

namespace enginetest {

// Records what invites ask for; binds nothing unless a real receiver is set to pass them on to.
struct FakeReceiver : gb::MediaReceiver {
  // Guards both calls and next: Receive runs on the engine's side while the test thread reads
  // Calls or swaps next through PassOnTo.
  std::mutex mu;
  std::vector<gb::ReceiveOptions> calls;
  std::shared_ptr<gb::MediaReceiver> next;
  boost::asio::awaitable<engine::util::Error> Receive(gb::ReceiveOptions o) override {
    std::shared_ptr<gb::MediaReceiver> to;
    {
      // The pointer is copied under the lock and the lock is released before the co_await below. A
      // lock held across a suspension would block Calls for as long as the real receiver runs, and
      // could be released on a different thread from the one that took it.
      std::lock_guard lk(mu);
      calls.push_back(o);
      to = next;
    }
    // A default Error counts as success, so with no next receiver the invite still ends in "ok"
    // although no media port is bound for it.
    if (!to) co_return engine::util::Error();
    auto err = co_await to->Receive(std::move(o));
    co_return err;
  }
  void PassOnTo(std::shared_ptr<gb::MediaReceiver> r) {
    std::lock_guard lk(mu);
    next = std::move(r);
  }
  // Returns a copy, so the caller can walk the list without the lock while later invites append to
  // the original.
  std::vector<gb::ReceiveOptions> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
};

// The launcher's engine on its own runtime, in a directory of its own, for the whole suite.
class MediaServer {
 public:
  // Members are initialised in the order they are declared, not the order written here. The ports
  // and receiver are ready when engine_ is built, while dir, http_port and up are filled in the
  // body because they depend on the running engine.
  MediaServer()
      : sip_port(gbtest::FreePort()),
        media_port(testsupport::FreePort()),
        engine_(ConfigText(sip_port, media_port), "gb-engine-test",
                {.tls = true, .prepare = [this](const fs::path& d) { Prepare(d); }, .serve = Serve}) {
    http_port = engine_.port;
    dir = engine_.dir;
    // Both the engine and its SIP socket must be up, the latter within 5 s. SetUp asserts this
    // flag, so a failed start fails each test at once instead of leaving it to wait on a dead
    // port.
    up = engine_.up && gbtest::WaitBound(sip_port, false, 5s);
  }
  ~MediaServer() {
    // The engine stops first, while the hook and its receiver are still in place. The hook and the
    // environment variable belong to the whole process, so they are cleared here or they would
    // outlast the suite.
    engine_.Stop();
    media_server::GB28181().SetOptionsHook({});
    unsetenv("VEXA_FATAL_LOG");
  }

  std::shared_ptr<gb::GB28181Plugin> plugin() const { return media_server::GB28181().Runtime(); }
  std::optional<testsupport::HttpResponse> Get(const std::string& target) {
    return testsupport::Fetch("GET", http_port, target, "", {}, 20s);
  }
  // A device entered as if it had registered from 127.0.0.1:port, with one channel.
  std::shared_ptr<gb::Channel> AddCamera(const std::string& id, uint16_t port) {
    // The REGISTER is built and parsed in memory and handed straight to StoreDevice, so no digest
    // exchange takes place and the caller picks the port. The source address is where later
    // requests to the camera go, which is why tests pass the port their sipp is listening on.
    gbtest::DeviceMsg m;
    m.method = "REGISTER";
    m.user = id;
    m.expires = "3600";
    m.source = "127.0.0.1:" + std::to_string(port);
    auto d = plugin()->StoreDevice(id, gbtest::Parse(m));
    return d->addOrUpdateChannel({.DeviceID = kChannel});
  }

  uint16_t sip_port = 0;
  uint16_t media_port = 0;
  fs::path dir;
  uint16_t http_port = 0;
  bool up = false;
  std::shared_ptr<FakeReceiver> receiver = std::make_shared<FakeReceiver>();

 private:
  static std::string ConfigText(uint16_t sip_port, uint16_t media_port) {
    // The media value is the very text a receiver gets as port_setting: a media_port of 58200
    // gives "tcp:58200". The password is the one the flow tests also use with register_digest.xml.
    return "global:\n  loglang: en\ngb28181:\n  listenaddr: 127.0.0.1\n  invitemode: 0\n  password: \"12345678\"\n"
           "  port:\n    sip: udp:" + std::to_string(sip_port) + "\n    media: tcp:" + std::to_string(media_port) + "\n";
  }
  void Prepare(const fs::path& d) {
    setenv("VEXA_FATAL_LOG", (d / "fatal").c_str(), 1);
    media_server::InstallPlugins();
    // The lambda holds its own copies of the receiver pointer and the path, so it does not depend
    // on this object. Sharing the receiver is what lets tests see the calls the plugin makes.
    media_server::GB28181().SetOptionsHook([receiver = receiver, devices = (d / "devices.json").string()](
                                               gb::GB28181PluginOptions& o) {
      o.receiver = receiver;
      o.devices_file = devices;
      // The usual SIP wait of 64 times T1, with T1 at 500 ms, is 32 s and would outlast the 20 s
      // that Get waits for a reply. With 2 s an unanswered request fails early enough for the HTTP
      // reply to report it.
      o.sip_t1x64 = 2s;
    });
  }
  // The launcher reads its settings from a file.
  static boost::asio::awaitable<engine::util::Error> Serve(engine::util::Context ctx, std::string yaml, fs::path d) {
    const std::string config = (d / "config.yaml").string();
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before NewMediaServer opens it.
    std::ofstream(config) << yaml;
    std::function<void()> cancel = [ctx]() mutable { ctx.Cancel(); };
    co_return co_await media_server::NewMediaServer(ctx, std::move(cancel), config);
  }

  // Declared last on purpose: its constructor is given callbacks that use receiver, and it is
  // destroyed before the members those callbacks touch.
  testsupport::EngineOnRuntime engine_;
};

// The event is taken by value so the coroutine frame keeps it alive. Post returns before the event
// is handled, which means a test has to wait for the effect with WaitUntil.
boost::asio::awaitable<void> PostTask(engine::EventPtr e) { co_await engine::PostEvent(std::move(e)); }
// Puts e on the engine's event bus.
void Post(engine::EventPtr e) { engine::util::SpawnDetached(engine::Executor(), PostTask(std::move(e)), "post"); }

// No remote is set, so sipp plays the called side and waits for requests. Its port can be given to
// AddCamera once WaitReady has succeeded.
gbtest::SippOptions Uas(const std::string& scenario) {
  gbtest::SippOptions o;
  o.scenario = scenario;
  return o;
}

}  // namespace enginetest

using enginetest::MediaServer;

// One server is shared by the whole suite, so devices and recorded receiver calls carry over from
// test to test. Tests that add a camera use a device id of their own, ending in 2 to 6, to keep
// out of each other's dialogs.
class GB28181EngineTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { server = std::make_unique<MediaServer>(); }
  static void TearDownTestSuite() { server.reset(); }
  void SetUp() override { ASSERT_TRUE(server->up); }
  static inline std::unique_ptr<MediaServer> server;
};

TEST_F(GB28181EngineTest, LauncherInstallsThePluginUnderItsName) {
  auto* p = engine::FindPlugin("GB28181");
  ASSERT_NE(p, nullptr);
  // Compares addresses: the engine must hold the same configuration object that the options hook
  // and Runtime() work on, not a copy of it.
  EXPECT_EQ(p->Config, &media_server::GB28181());
  EXPECT_FALSE(p->Disabled);
  auto root = server->Get("/");
  ASSERT_TRUE(root.has_value());
  // The line break is part of the search text, so a path matches only where it ends its line and a
  // longer path that starts the same way does not count.
  for (auto path : {"/gb28181/api/list\n", "/gb28181/api/play/forward\n", "/gb28181/api/get/position\n"}) {
    EXPECT_NE(root->body.find(path), std::string::npos) << path;
  }
}

TEST_F(GB28181EngineTest, DeviceRegisteredBySippIsListed) {
  gbtest::SippOptions o;
  o.scenario = "register_digest.xml";
  o.remote = "127.0.0.1:" + std::to_string(server->sip_port);
  gbtest::Sipp sipp(o);
  // Exit status 0 means the scenario ran to its end, so the registration is complete before the
  // list is read.
  ASSERT_EQ(sipp.Wait(), 0) << sipp.Errors();

  auto plain = server->Get("/gb28181/api/list");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->status, 200);
  auto list = nlohmann::json::parse(plain->body);
  ASSERT_TRUE(list.is_array());
  // The device is looked up by ID because the shared server may list cameras from other tests as
  // well, in whatever order.
  auto it = std::find_if(list.begin(), list.end(), [](auto& d) { return d["ID"] == kDevice; });
  ASSERT_NE(it, list.end()) << plain->body;
  EXPECT_EQ((*it)["Status"], "ONLINE");

  auto wrapped = server->Get("/gb28181/api/list?format=json");
  ASSERT_TRUE(wrapped.has_value());
  auto j = nlohmann::json::parse(wrapped->body);
  EXPECT_EQ(j["code"], 0);
  EXPECT_EQ(j["msg"], "ok");
  // The same list, wrapped. The queries the plugin sends after a registration may answer
  // between the two reads: what they change is left out of the comparison.
  auto settled = [](nlohmann::json l) {
    for (auto& d : l) {
      for (auto key : {"SN", "UpdateTime", "LastKeepaliveAt"}) d.erase(key);
    }
    return l;
  };
  EXPECT_EQ(settled(j["data"]), settled(list));
}

TEST_F(GB28181EngineTest, InviteReachesTheReceiverAndByeEndsTheDialog) {
  gbtest::Sipp sipp(enginetest::Uas("api_invite_uas.xml"));
  ASSERT_TRUE(sipp.WaitReady());
  const std::string dev = "34020000001110000002";
  auto c = server->AddCamera(dev, sipp.port());
  const std::string q = "?id=" + dev + "&channel=" + kChannel;
  const std::string path = dev + "/" + kChannel;

  auto inv = server->Get("/gb28181/api/invite" + q);
  ASSERT_TRUE(inv.has_value());
  EXPECT_EQ(inv->status, 200);
  EXPECT_EQ(inv->body, "ok\n");
  auto calls = server->receiver->Calls();
  // This counts calls over the life of the shared server. It holds because the tests before it
  // cause no successful invite; a new one placed earlier would break it, and should be matched by
  // reading the last call instead.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].stream_path, path);
  EXPECT_EQ(calls[0].port_setting, "tcp:" + std::to_string(server->media_port));
  // The offered SSRC: live "0", serial characters 4 to 8, then 1000 to 9998.
  EXPECT_GE(calls[0].ssrc, 200001000u);
  EXPECT_LE(calls[0].ssrc, 200009998u);
  EXPECT_EQ(c->State.load(), gb::kStateLive);

  // The channel is already live, so no second INVITE is needed. The plain form reports this as
  // HTTP status 304, which cannot carry text, so the message is checked through format=json, where
  // the code moves into the body.
  auto again = server->Get("/gb28181/api/invite" + q);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 304);
  EXPECT_EQ(again->body, "") << "a 304 reply has no body";
  auto again_json = server->Get("/gb28181/api/invite" + q + "&format=json");
  ASSERT_TRUE(again_json.has_value());
  EXPECT_EQ(again_json->body, "{\"code\":304,\"msg\":\"live stream already exists\"}\n");

  auto pause = server->Get("/gb28181/api/play/pause" + q + "&streamPath=" + path);
  ASSERT_TRUE(pause.has_value());
  EXPECT_EQ(pause->body, "pause code:200\n");

  auto bye = server->Get("/gb28181/api/bye" + q);
  ASSERT_TRUE(bye.has_value());
  EXPECT_EQ(bye->status, 200);
  EXPECT_EQ(bye->body, "bye code:200\n");
  EXPECT_EQ(c->State.load(), gb::kStateIdle);
  // The scenario ends cleanly only if the camera saw the requests it expects, so this also checks
  // the SIP side of the pause and the BYE.
  EXPECT_EQ(sipp.Wait(), 0) << sipp.Errors();

  // With the dialog gone there is nothing to send a BYE on. The 404 stands in the body as the
  // outcome of the operation.
  auto none = server->Get("/gb28181/api/bye" + q);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->body, "bye code:404\n");
}

TEST_F(GB28181EngineTest, PtzTakenByTheDeviceIsASuccess) {
  gbtest::Sipp sipp(enginetest::Uas("ptz_uas.xml"));
  ASSERT_TRUE(sipp.WaitReady());
  const std::string dev = "34020000001110000003";
  server->AddCamera(dev, sipp.port());
  // A speed of 32 is the 0x20 that the flow test passes for the same scenario file. The success
  // text appears when the camera accepts the request.
  auto r = server->Get("/gb28181/api/ptz?id=" + dev + "&channel=" + kChannel +
                       "&cmd=right&hSpeed=32&vSpeed=0&zSpeed=0");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "device received\n");
  EXPECT_EQ(sipp.Wait(), 0) << sipp.Errors();
}

TEST_F(GB28181EngineTest, ParameterErrorsAnswerWithTheirCodeAndText) {
  const std::string dev = "34020000001110000004";
  // No camera listens on port 9. The cases below are decided by the parameters or by the lack of a
  // stream, so none depends on an answer from the device.
  server->AddCamera(dev, 9);
  const std::string ch = "?id=" + dev + "&channel=" + kChannel;
  // The cases pin exact texts, including near misses. For seek, "abc" is a syntax error, while
  // 4294967296 is 2 to the power 32, one more than 32 bits can hold, and is reported as out of
  // range. A missing hSpeed is refused like an invalid one.
  struct Case {
    std::string target;
    // The HTTP status, which may differ from a code in the body. An unknown device is 404 in plain
    // form but 200 with code 4040 under format=json, and a playback command for an absent stream
    // is 200 with "code:404" in the text.
    int status;
    std::string body;
  } cases[] = {
      {"/gb28181/api/ptz" + ch + "&cmd=up&hSpeed=0&vSpeed=300&zSpeed=0", 400, "vSpeed parameter is invalid\n"},
      {"/gb28181/api/ptz" + ch + "&cmd=up&vSpeed=0&zSpeed=0", 400, "hSpeed parameter is invalid\n"},
      {"/gb28181/api/ptz" + ch + "&cmd=spin&hSpeed=1&vSpeed=1&zSpeed=1", 400, "invalid ptz cmd \"spin\"\n"},
      {"/gb28181/api/ptz?id=x&channel=y&cmd=up&hSpeed=1&vSpeed=1&zSpeed=1", 404,
       "device \"x\" channel \"y\" not found\n"},
      {"/gb28181/api/play/forward" + ch + "&speed=3", 400,
       "speed parameter is invalid, should be one of 0.25,0.5,1,2,4\n"},
      {"/gb28181/api/play/forward" + ch + "&speed=0.5&streamPath=none", 200, "playforward code:404\n"},
      {"/gb28181/api/play/seek" + ch + "&second=abc", 400,
       "second parameter is invalid: strconv.ParseUint: parsing \"abc\": invalid syntax\n"},
      {"/gb28181/api/play/seek" + ch + "&second=4294967296", 400,
       "second parameter is invalid: strconv.ParseUint: parsing \"4294967296\": value out of range\n"},
      {"/gb28181/api/play/resume" + ch + "&streamPath=none", 200, "resume code:404\n"},
      {"/gb28181/api/position?id=nope", 404, "device \"nope\"  not found\n"},
      {"/gb28181/api/records?id=x&channel=y", 404, "device \"x\" channel \"y\" not found\n"},
      {"/gb28181/api/invite?id=x&channel=y&format=json", 200,
       "{\"code\":4040,\"msg\":\"device \\\"x\\\" channel \\\"y\\\" not found\"}\n"},
      {"/gb28181/api/get/position?id=nope", 200, "null\n"},
      // Times and durations past what the clock can hold are refused, not wrapped.
      {"/gb28181/api/records" + ch + "&startTime=9999999999&endTime=1700000000", 400, "startTime parameter is invalid\n"},
      {"/gb28181/api/records" + ch + "&range=1700000000-9999999999999", 400, "endTime parameter is invalid\n"},
      {"/gb28181/api/position?id=" + dev + "&expires=2562047h", 400, "expires parameter is invalid\n"},
      {"/gb28181/api/position?id=" + dev + "&interval=-6s", 400, "interval parameter is invalid\n"},
  };
  for (auto& c : cases) {
    // Names the request in a failure message, since the checks below are the same lines for all
    // cases.
    SCOPED_TRACE(c.target);
    auto r = server->Get(c.target);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
}

TEST_F(GB28181EngineTest, StreamEventsFromTheBusReachTheChannelAndCloseEndsTheDialog) {
  gbtest::Sipp sipp(enginetest::Uas("api_invite_uas.xml"));
  ASSERT_TRUE(sipp.WaitReady());
  const std::string dev = "34020000001110000005";
  auto c = server->AddCamera(dev, sipp.port());
  const std::string q = "?id=" + dev + "&channel=" + kChannel;
  const std::string path = dev + "/" + kChannel;
  auto inv = server->Get("/gb28181/api/invite" + q);
  ASSERT_TRUE(inv.has_value());
  ASSERT_EQ(inv->body, "ok\n");
  // The scenario file is the one the invite test takes through invite, pause and BYE, so the pause
  // is sent here too before the dialog is ended.
  auto pause = server->Get("/gb28181/api/play/pause" + q + "&streamPath=" + path);
  ASSERT_TRUE(pause.has_value());
  EXPECT_EQ(pause->body, "pause code:200\n");

  // The events hold a bare pointer to this stream, so it must live until both have been handled;
  // the shared pointer keeps it to the end of the test. Its path is what links it to the channel.
  auto stream = std::make_shared<engine::Stream>(1, path, engine::Executor());
  auto published = std::make_shared<engine::SEpublish>();
  published->Target = stream.get();
  enginetest::Post(published);
  // Posting is asynchronous. Waiting here makes sure the publish has been handled before the close
  // is posted.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return c->LiveSubSP() == path; }, 5s));

  auto closed = std::make_shared<engine::SEclose>();
  closed->Target = stream.get();
  enginetest::Post(closed);
  // No bye request goes to the API in this test, so the scenario can finish only because the close
  // event made the plugin end the dialog.
  EXPECT_EQ(sipp.Wait(), 0) << sipp.Errors();
  // Polled, because sipp may exit before the plugin has processed the camera's last answer.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return c->State.load() == gb::kStateIdle; }, 5s));
  EXPECT_EQ(c->LiveSubSP(), "");
  EXPECT_FALSE(server->plugin()->PullStreams.Has(path));
}

namespace enginetest {

// The channel's LiveStatus as /gb28181/api/list reports it (-1 when it is not listed).
int ListedLiveStatus(MediaServer& s, const std::string& dev) {
  // The minus one covers a failed request as well as a missing entry. It cannot be mistaken for a
  // real state, as the ones compared here are 0 and 2.
  auto r = s.Get("/gb28181/api/list");
  if (!r || r->status != 200) return -1;
  for (auto& d : nlohmann::json::parse(r->body)) {
    // The device has to match first, since the cameras of this suite share one channel id.
    // Channels may be something other than an array, which must not be walked.
    if (d["ID"] != dev || !d["Channels"].is_array()) continue;
    for (auto& c : d["Channels"]) {
      if (c["DeviceID"] == kChannel) return c["LiveStatus"].get<int>();
    }
  }
  return -1;
}

}  // namespace enginetest

// A live view, step by step: the invite binds the offered SSRC on the shared media port, the
// camera's PS over RTP/TCP becomes the stream <device>/<channel>, an HTTP-FLV viewer gets what
// ffprobe decodes as H.264 and AAC, and BYE ends dialog and stream.
TEST_F(GB28181EngineTest, LiveInviteBringsTheCamerasVideoToAnHTTPFLVViewer) {
  gbtest::Sipp sipp(enginetest::Uas("live_uas.xml"));
  ASSERT_TRUE(sipp.WaitReady());
  const std::string dev = "34020000001110000006";
  auto c = server->AddCamera(dev, sipp.port());
  const std::string q = "?id=" + dev + "&channel=" + kChannel;
  const std::string path = dev + "/" + kChannel;
  // Set before the invite, because Receive reads next once at the start of a call; setting it
  // later would leave the media port without a binding for this SSRC.
  server->receiver->PassOnTo(media_server::PSMediaReceiver());
  // A failed ASSERT returns from the test at once. The destructor still runs then, so the shared
  // receiver goes back to recording only.
  struct Restore {
    ~Restore() { server->receiver->PassOnTo(nullptr); }
  } restore;

  auto inv = server->Get("/gb28181/api/invite" + q);
  ASSERT_TRUE(inv.has_value());
  ASSERT_EQ(inv->body, "ok\n");
  // Takes the last call because earlier tests have left theirs in the shared receiver. The camera
  // must send with this SSRC for its media to be matched to the invite.
  const uint32_t ssrc = server->receiver->Calls().back().ssrc;
  EXPECT_EQ(enginetest::ListedLiveStatus(*server, dev), gb::kStateLive);
  // The list gives the state as a bare integer, so the numbers are part of what HTTP clients see.
  // This pins live at 2, and a later line pins idle at 0.
  EXPECT_EQ(gb::kStateLive, 2);

  // The viewer subscribes before the media arrives, the way a page opens with the invite; it
  // reads until the stream ends.
  auto probe = std::async(std::launch::async, [port = server->http_port, path] {
    return ps_fixtures::RunCommand("ffprobe -v error -count_frames -show_entries stream=codec_name,width,height,nb_read_frames "
                                   "-of csv=p=0 http://127.0.0.1:" + std::to_string(port) + "/flv/" + path + ".flv");
  });
  const auto& clip = ps_fixtures::H264AacClip();
  const auto packets = ps_fixtures::ClipPackets(clip, ssrc, 1);
  // The clip has one key frame, its first: a viewer that joined later would get nothing.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    auto s = engine::AllStreams().Get(path);
    return s && s->Subscribers.Len() == 1;
  }, 10s)) << "the viewer did not subscribe";
  ps_fixtures::RtpTcpDevice camera(server->media_port);
  ASSERT_TRUE(camera.connected);
  ASSERT_TRUE(camera.SendPaced(packets));
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    auto s = engine::AllStreams().Get(path);
    auto p = s ? s->GetPublisher() : nullptr;
    return p && p->VideoTrack && p->AudioTrack;
  }, 5s));
  {
    // Looked up again because the pointers in the wait above were local to its lambda. The wait
    // has just shown that the stream, its publisher and both tracks exist, which the dereferences
    // rely on.
    auto p = engine::AllStreams().Get(path)->GetPublisher();
    EXPECT_EQ(p->VideoTrack->CodecID, engine::codec::CodecID_H264);
    EXPECT_EQ(p->AudioTrack->CodecID, engine::codec::CodecID_AAC);
  }

  auto bye = server->Get("/gb28181/api/bye" + q);
  ASSERT_TRUE(bye.has_value());
  EXPECT_EQ(bye->body, "bye code:200\n");
  EXPECT_EQ(sipp.Wait(), 0) << sipp.Errors();
  EXPECT_EQ(enginetest::ListedLiveStatus(*server, dev), gb::kStateIdle);
  EXPECT_EQ(gb::kStateIdle, 0);
  // The stream is removed some time after the BYE reply, hence the polling. Its end is also what
  // lets ffprobe finish, so the probe result is collected after this point.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !engine::AllStreams().Has(path); }, 10s));
  EXPECT_TRUE(camera.ClosedByServer(10s));

  ASSERT_EQ(probe.wait_for(20s), std::future_status::ready);
  const std::string out = probe.get();
  EXPECT_NE(out.find("h264,320,240,"), std::string::npos) << out;
  EXPECT_NE(out.find("aac,"), std::string::npos) << out;
  const auto at = out.find("h264,320,240,");
  // The prefix "h264,320,240," is 13 characters long, so the number after it is the count of
  // decoded frames: "h264,320,240,48" gives 48. Without a match the count is 0 and the check below
  // fails instead of reading from a bad offset.
  const size_t decoded = at == std::string::npos ? 0 : size_t(std::atoi(out.c_str() + at + 13));
  // The viewer starts at the first key frame; B-frames whose later reference never arrived
  // cannot be decoded at the end.
  EXPECT_GE(decoded + 2, clip.video_count) << out;
}
