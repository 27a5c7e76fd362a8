// The whole product on one machine: stand-in platform, real mosquitto, camera-driver (restarted
// after its first settings step, as the driver host does) and the simulated GB28181 camera. The
// camera registers, its channel is invited, the driver's view route plays it (ffprobe decodes
// it), a "run" reaches the camera as PTZ commands, and the camera's state reaches the broker.
#include "sdk/conn/mqtt/mqtt.h"
#include "sdk/support/support.h"
#include "services/process_util.h"
#include "engine/util/text.h"
#include "support/command.h"
#include "support/http_client.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

namespace end_to_end_test {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::WaitUntil;
using services_test::Bin;
using services_test::Count;

constexpr const char* kDev = "34020000001320000001";
constexpr const char* kChan = "34020000001310000001";

TEST(EndToEndTest, CameraRegistersPlaysTakesPtzAndReportsItsState) {
  std::string dir = testsupport::TempDir("camera-e2e");
  testsupport::Mosquitto broker;
  uint16_t sip = testsupport::FreeUdpPort(), media = testsupport::FreePort(), engine_http = testsupport::FreePort(),
           http = testsupport::FreePort();

  Json models = Json::array(
      {Json{{"id", "model-1"},
            {"name", "cameras"},
            {"device",
             {{"settings", {{"enableconfig", true}, {"sipip", "127.0.0.1"}, {"sipport", sip}, {"mediaport", media},
                            {"sippassword", "e2e-pass"}, {"interval", 1}}},
              {"tags", Json::array({Json{{"id", "state"}, {"name", "在线状态"}}})}}},
            {"devices", Json::array({Json{{"id", "cam-1"}, {"device", {{"settings", {{"sipId", kDev}, {"sipChannel", kChan}}}}}}})}}});
  testsupport::WriteFile(dir + "/models.json", models.dump());
  Process platform({Bin("tools/platform/platform-standin"), "--config", dir + "/models.json", "--port-file",
                    dir + "/platform.port"},
                   {}, dir, dir + "/platform.log");
  ASSERT_TRUE(WaitUntil([&] { return !testsupport::ReadFile(dir + "/platform.port").empty(); }));
  auto platform_port = static_cast<uint16_t>(std::stoi(testsupport::ReadFile(dir + "/platform.port")));
  // A scheduler minute of one second: the state jobs run every second.
  testsupport::WriteFile(dir + "/etc/config.yaml",
                         "log:\n  level: debug\nhost: 127.0.0.1\nport: " + std::to_string(platform_port) +
                             "\ndriver:\n  id: drv\n  name: cameras\nmqtt:\n  host: 127.0.0.1\n  port: " +
                             std::to_string(broker.Port()) + "\nhttp:\n  port: " + std::to_string(http) +
                             "\njobs:\n  minute: 1s\n");
  std::filesystem::create_directories(dir + "/media_server");
  testsupport::WriteFile(dir + "/media_server/config.yaml",
                         "global:\n  http:\n    listenaddr: 127.0.0.1:" + std::to_string(engine_http) +
                             "\ngb28181:\n  listenaddr: 127.0.0.1\n  port:\n    sip: udp:" + std::to_string(sip) +
                             "\n    media: tcp:" + std::to_string(media) + "\n");

  std::mutex mu;
  std::vector<Json> points;
  auto sub = sdk::conn::mqtt::Mqtt::NewMqtt("127.0.0.1", broker.Port(), "admin", "",
                                            std::make_shared<sdk::logger::Logger>(),
                                            engine::util::Runtime::Shared().executor());
  ASSERT_TRUE(sub);
  ASSERT_FALSE(testsupport::Sync((*sub)->Message("data/#", [&](auto&, const std::string&, const std::string& p) {
    std::lock_guard lk(mu);
    points.push_back(Json::parse(p));
  })));
  auto statePoints = [&](int value) {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (auto& p : points) n += p["id"] == "cam-1" && p["fields"]["state"] == value;
    return n;
  };

  auto driver = [&] {
    return std::make_unique<Process>(std::vector<std::string>{Bin("camera-driver")},
                                     std::map<std::string, std::string>{{"VEXA_SETTING_DIR", dir + "/.vexa"}}, dir,
                                     dir + "/driver.log");
  };
  // "start" → GB28181 settings applied and saved → restart.
  auto first = driver();
  ASSERT_EQ(first->Wait(40s), 0) << first->Output();
  ASSERT_NE(first->Output().find("初始化gb28181配置,驱动重启"), std::string::npos);
  auto second = driver();
  ASSERT_TRUE(WaitUntil([&] { return second->Output().find("HTTP server is running") != std::string::npos; }))
      << second->Output();

  Process camera({Bin("tools/camera/camera-sim"), "--server", "127.0.0.1:" + std::to_string(sip), "--password",
                  "e2e-pass", "--device-id", kDev, "--channels", std::string(kChan) + ",34020000001310000002",
                  "--keepalive", "2"},
                 {}, dir, dir + "/camera.log");
  ASSERT_TRUE(WaitUntil([&] { return camera.Output().find("registered") != std::string::npos; }, 30s))
      << camera.Output() << second->Output();

  // The channel is invited at once and its stream appears in the driver's list.
  std::string path = std::string(kDev) + "/" + kChan;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto r = testsupport::Fetch("GET", http, "/mediaServer/stream/list");
        return r && r->status == 200 && r->body.find("\"" + path + "\"") != std::string::npos;
      },
      40s))
      << camera.Output();

  // The driver's view route hands the request to the FLV plugin; ffprobe decodes what it sends.
  std::string url = "http://127.0.0.1:" + std::to_string(http) + "/mediaServer/gb28181/ws/" + path + ".flv";
  std::string probe;
  {
    std::string cmd = "timeout 60 ffprobe -v error -read_intervals '%+#30' -count_frames -select_streams v:0 "
                      "-show_entries stream=codec_name,width,height,nb_read_frames -of default=nw=1 '" + url + "' 2>&1";
    probe = testsupport::RunCommand(cmd).output;
  }
  EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
  EXPECT_EQ(probe.find("nb_read_frames=0"), std::string::npos) << probe;

  // "run" cameraUp: the movement, then the stop half a second later.
  auto reply = testsupport::Fetch(
      "POST", platform_port, "/control/request",
      Json{{"action", "run"},
           {"data", {{"nodeId", "cam-1"}, {"serialNo", "1"}, {"command", {{"name", "up"}, {"ops", Json::array({Json{{"action", "cameraUp"}}})}}}}}}
          .dump());
  ASSERT_TRUE(reply);
  EXPECT_EQ(Json::parse(reply->body)["data"], Json({{"code", 200}, {"result", ""}})) << reply->body;
  ASSERT_TRUE(WaitUntil([&] { return engine::util::ToLower(camera.Output()).find("a50f0100000000b5") != std::string::npos; }))
      << camera.Output();
  auto out = engine::util::ToLower(camera.Output());
  auto move = out.find("ptz " + std::string(kChan) + " a50f01084b4b0053");
  ASSERT_NE(move, std::string::npos) << out;
  EXPECT_LT(move, out.find("a50f0100000000b5"));

  // Online: state 1 reaches the broker.
  ASSERT_TRUE(WaitUntil([&] { return statePoints(1) > 0; }, 30s)) << second->Output();

  // The camera leaves: one 0 point, then none while it stays away.
  camera.Signal(SIGTERM);
  EXPECT_EQ(camera.Wait(20s), 0) << camera.Output();
  ASSERT_TRUE(WaitUntil([&] { return statePoints(0) > 0; }, 30s)) << second->Output();
  auto rounds = Count(second->Output(), "开始检查设备状态");
  ASSERT_TRUE(WaitUntil([&] { return Count(second->Output(), "开始检查设备状态") >= rounds + 3; }, 30s));
  EXPECT_EQ(statePoints(0), 1u);

  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(20s), 0) << second->Output();
  (*sub)->Close();
  std::filesystem::remove_all(dir);
}

}  // namespace end_to_end_test
