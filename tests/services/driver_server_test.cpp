// The driver's HTTP service in-process: reply shapes, routes, and the summary WebSocket.
#include "service/logger.h"
#include "service/response.h"
#include "services/camera_driver.h"
#include "services/fake_app.h"

#include "sdk/support/support.h"
#include "support/http_client.h"
#include "support/recording_writer.h"

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

namespace driver_server_test {

namespace http = engine::http;
using services_test::FakeApp;
using services_test::FakeBackend;
using services_test::Json;
using namespace std::chrono_literals;

// The HTTP status and the code in the body are separate: an explicit status replaces only the
// former, so "down" with 503 still carries code 400. Without one, a plain error gives 400, a
// missing error 500, and a record its own status. A record with a key replies with that key and
// its error text instead of code and message.
TEST(ResErrorTest, ReplyShapes) {
  struct Case {
    const char* name;
    service::AnyError err;
    std::optional<int> status;
    int want_status;
    Json want;
  } cases[] = {
      {"plain error", engine::util::Error("bad id"), std::nullopt, 400, {{"code", 400}, {"message", "bad id"}}},
      {"no error", std::monostate{}, std::nullopt, 500, {{"code", 500}, {"message", "服务器发生错误"}}},
      {"ready record", service::ErrBadRequest(), std::nullopt, 400, {{"code", 400}, {"message", "请求发生错误"}}},
      {"status given", engine::util::Error("down"), 503, 503, {{"code", 400}, {"message", "down"}}},
      {"keyed record", service::ResponseError{7, "", 422, engine::util::Error("name taken"), "name"}, std::nullopt, 422,
       {{"name", "name taken"}}},
  };
  std::vector<std::string> logged;
  // The sink refers to a local vector, so it has to be reset before the test returns; later log
  // lines would otherwise write to a destroyed object.
  service::SetLogSink([&](std::string_view l) { logged.emplace_back(l); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::RecordingWriter w;
    http::Request r;
    service::ResError(w, r, c.err, c.status);
    EXPECT_EQ(w.status, c.want_status);
    EXPECT_EQ(Json::parse(w.body), c.want);
    EXPECT_EQ(w.h.Get("Content-Type"), "application/json; charset=utf-8");
  }
  service::SetLogSink(nullptr);
  // Client errors log a warning, server errors an error with the stack; the ready records nothing.
  ASSERT_EQ(logged.size(), 3u);
  // Five cases leave three lines, in case order: "bad id", "down" and "name taken". The missing
  // error and the ready record log nothing.
  EXPECT_EQ(Json::parse(logged[0])["level"], "warning");
  EXPECT_EQ(Json::parse(logged[1])["level"], "error");
  EXPECT_EQ(Json::parse(logged[1])["stack"], "down");
  EXPECT_EQ(Json::parse(logged[1])["version"], service::kVersion);
  EXPECT_EQ(Json::parse(logged[2])["level"], "warning");
}

TEST(ResJSONTest, KeepsTheBody) {
  testsupport::RecordingWriter w;
  http::Request r;
  service::ResJSON(w, r, 201, Json{{"a", "<b>"}});
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(Json::parse(w.body), Json({{"a", "<b>"}}));
  // The written body is also kept with the request, where ResBody can read it back after the
  // reply.
  EXPECT_EQ(service::ResBody(r), w.body);
}

// A started driver (no engine) whose HTTP service listens on a free port, over a registry of two
// devices: one online with channels ON and OFF, one offline with a NoParent channel.
struct Service {
  FakeApp app;
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  // Chosen during member initialisation, so it is ready when the constructor body copies it into
  // the options.
  uint16_t port = testsupport::FreePort();
  // Last member, hence destroyed before the app and backend that it works with.
  std::unique_ptr<services::CameraDriver> driver;
  Service() {
    // The summary test derives its counts from this list: 2 devices, 1 of them online, and 3
    // channels, of which only c1 is ON.
    backend->devices = {{"34020000001320000001", "ONLINE", {}, {{"c1", "ON"}, {"c2", "OFF"}}},
                        {"34020000001320000002", "OFFLINE", {}, {{"c3", "NoParent"}}}};
    services::CameraDriverOptions o;
    o.backend = backend;
    o.startEngine = false;
    o.httpPort = port;
    // Replaces the process exit with nothing, so a driver that asks to exit does not end the test
    // program.
    o.exit = [](int) {};
    o.print = [](std::string_view) {};
    driver = std::make_unique<services::CameraDriver>(o);
    testsupport::Sync(driver->Start(app, "[]"));
    // The return of Start does not by itself mean that the listener is up; a nonzero HttpPort
    // does, and the tests connect right after this.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return driver->HttpPort() != 0; }));
  }
};

// One service answers the whole table. Plugin routes reply 400 because no engine was started,
// while a wrong method gives 405 and an unknown path 404.
TEST(DriverServerTest, Routes) {
  Service s;
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;  // a part of it
  } cases[] = {
      {"POST", "/mediaServer/ping", 200, R"({"status":"OK"})"},
      {"GET", "/mediaServer/ping", 405, ""},
      {"GET", "/mediaServer/nothing", 404, ""},
      {"GET", "/mediaServer/stream/list", 200, "[]"},
      {"GET", "/mediaServer/gb28181/list", 400, R"({"code":400,"message":"未找到对应的插件"})"},
      {"POST", "/mediaServer/gb28181/invite?id=x&channel=y", 400, "未找到对应的插件"},
      {"GET", "/mediaServer/gb28181/records", 405, ""},
      {"GET", "/mediaServer/gb28181/ws/D/C.flv", 400, "未找到对应的插件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = testsupport::Fetch(c.method, s.port, c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // An empty expected body matches any reply, as searching for an empty string succeeds at
    // position 0.
    EXPECT_NE(r->body.find(c.body), std::string::npos) << r->body;
  }
}

TEST(DriverServerTest, SummaryWebSocketSendsCountsUntilTheClientLeaves) {
  Service s;
  namespace beast = boost::beast;
  // The calls below are synchronous, so the context needs no run().
  boost::asio::io_context io;
  beast::websocket::stream<beast::tcp_stream> ws(io);
  boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), s.port);
  beast::get_lowest_layer(ws).connect(ep);
  beast::get_lowest_layer(ws).expires_after(30s);
  ws.handshake("127.0.0.1", "/mediaServer/summary/state");
  beast::flat_buffer buf;
  ws.read(buf);
  auto sum = Json::parse(beast::buffers_to_string(buf.data()));
  EXPECT_EQ(sum["Devices"], Json({{"DeviceSum", 2}, {"OnlineDeviceSum", 1}, {"ChannelSum", 3}, {"OnlineChannelSum", 1}}));
  // These values depend on the machine, so just their presence is checked.
  for (const char* k : {"MemoryUsage", "CPUUsage", "HardDiskUsage", "NetWork", "Streams"}) EXPECT_TRUE(sum.contains(k)) << k;
  EXPECT_EQ(sum["Streams"], 0);
  // A second summary about 5 s later, without the client sending anything.
  buf.clear();
  auto t0 = std::chrono::steady_clock::now();
  ws.read(buf);
  // One second of slack below the 5 s interval, because the clock starts some time after the first
  // summary was sent.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 4s);
  ws.close(beast::websocket::close_code::normal);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return s.app.Logged("stop summary的请求的发送消息协程退出"); }, 20s)) << s.app.Log();
  // Checked without waiting, so the heartbeat's exit must be logged by the time the sender's exit
  // line has appeared.
  EXPECT_TRUE(s.app.Logged("websocket心跳退出"));
}

}  // namespace driver_server_test
