// The camera-driver executable against the stand-in platform and a real mosquitto: the settings
// restart of a first start, a later start that keeps running, and its HTTP service.
#include "sdk/support/support.h"
#include "services/process_util.h"
#include "support/http_client.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace driver_process_test {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::WaitUntil;
using services_test::Bin;
using services_test::Count;

// Sets up the surroundings of a driver start in a temporary directory: the broker, a platform
// process serving one model, and the configuration files pointing at both. The driver is not
// started here; a test calls Driver() for each start, and the shared directory is what lets a
// later start find the settings saved by an earlier one. Processes held in a test's local
// variables are destroyed before the directory is removed.
struct DriverProcessTest : ::testing::Test {
  std::string dir = testsupport::TempDir("camera-driver");
  testsupport::Mosquitto broker;
  // The engine's file starts the plugin on one pair of ports, the models move it to another.
  uint16_t sip = testsupport::FreeUdpPort(), media = testsupport::FreePort(), engine_http = testsupport::FreePort(),
           http = testsupport::FreePort(), first_sip = testsupport::FreeUdpPort(), first_media = testsupport::FreePort();
  std::unique_ptr<Process> platform;
  uint16_t platform_port = 0;

  DriverProcessTest() {
    Json models = Json::array({Json{{"id", "model-1"},
                                    {"name", "cameras"},
                                    {"device", {{"settings", {{"enableconfig", true},
                                                              {"sipip", "127.0.0.1"},
                                                              {"sipport", sip},
                                                              {"serial", "34020000002000000099"},
                                                              {"mediaport", media},
                                                              {"sippassword", "proc-secret-pw"}}}}},
                                    {"devices", Json::array()}}});
    // Written before the platform starts, because the platform gets this path on its command line.
    testsupport::WriteFile(dir + "/models.json", models.dump());
    platform = std::make_unique<Process>(
        std::vector<std::string>{Bin("tools/platform/platform-standin"), "--config", dir + "/models.json", "--port-file",
                                 dir + "/platform.port"},
        std::map<std::string, std::string>{}, dir, dir + "/platform.log");
    // The platform picks its own port and reports it through the file. An empty file would make
    // stoi throw, and the driver's configuration below needs the number.
    EXPECT_TRUE(WaitUntil([&] { return !testsupport::ReadFile(dir + "/platform.port").empty(); }));
    platform_port = static_cast<uint16_t>(std::stoi(testsupport::ReadFile(dir + "/platform.port")));
    testsupport::WriteFile(dir + "/etc/config.yaml",
                           "log:\n  level: debug\nhost: 127.0.0.1\nport: " + std::to_string(platform_port) +
                               "\ndriver:\n  id: drv\n  name: cameras\nmqtt:\n  host: 127.0.0.1\n  port: " +
                               std::to_string(broker.Port()) + "\nhttp:\n  port: " + std::to_string(http) + "\n");
    std::filesystem::create_directories(dir + "/media_server");
    // The SIP and media ports here differ from those in the models, so finding the models' ports
    // in the saved settings proves that they came from the models.
    testsupport::WriteFile(dir + "/media_server/config.yaml",
                           "global:\n  http:\n    listenaddr: 127.0.0.1:" + std::to_string(engine_http) +
                               "\ngb28181:\n  listenaddr: 127.0.0.1\n  port:\n    sip: udp:" + std::to_string(first_sip) +
                               "\n    media: tcp:" + std::to_string(first_media) + "\n");
  }
  ~DriverProcessTest() override { std::filesystem::remove_all(dir); }

  // No path is passed as an argument: the configuration is found through the working directory and
  // the saved settings through VEXA_SETTING_DIR. Successive starts share one log path, and the
  // test's checks that a text is absent from the second start hold only if that start begins with
  // an empty log.
  std::unique_ptr<Process> Driver() {
    return std::make_unique<Process>(std::vector<std::string>{Bin("camera-driver")},
                                     std::map<std::string, std::string>{{"VEXA_SETTING_DIR", dir + "/.vexa"}}, dir,
                                     dir + "/driver.log");
  }
};

TEST_F(DriverProcessTest, FirstStartSavesTheSettingsAndRestartsThenKeepsRunning) {
  // An existing device file, which the driver must have removed by the time it prints its settings
  // line.
  testsupport::WriteFile(dir + "/devices.json", "[]");
  auto first = Driver();
  ASSERT_TRUE(WaitUntil([&] { return first->Output().find("通用摄像头驱动配置:") != std::string::npos; }))
      << first->Output();
  // The clock starts once the line has been seen, so the measured time is slightly shorter than
  // the driver's real pause, and the 6 s bound below has to allow for that.
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(std::filesystem::exists(dir + "/devices.json"));
  auto status = first->Wait(30s);
  auto took = std::chrono::steady_clock::now() - started;
  // Wait gives no value on a timeout, which also differs from 0, so a driver that hangs fails here
  // as well.
  ASSERT_EQ(status, 0) << first->Output();
  EXPECT_GE(took, 6s);
  auto out = first->Output();
  EXPECT_NE(out.find("初始化gb28181配置,驱动重启"), std::string::npos) << out;
  EXPECT_NE(out.find("版本:  v3.1.17"), std::string::npos) << out;
  // No secret reaches a log line.
  EXPECT_EQ(out.find("proc-secret-pw"), std::string::npos) << out;
  auto saved = testsupport::ReadFile(dir + "/.vexa/gb28181.yaml");
  // The port from the models, not first_sip from the engine's own file.
  EXPECT_NE(saved.find("udp:" + std::to_string(sip)), std::string::npos) << saved;
  EXPECT_NE(saved.find("tcp:" + std::to_string(media)), std::string::npos) << saved;
  // An id made of digits stays text.
  EXPECT_NE(saved.find("serial: \"34020000002000000099\""), std::string::npos) << saved;

  // The second start finds the settings and keeps running past its settings step.
  auto second = Driver();
  // The closing full stop is part of the match, so a longer port number that merely starts with
  // these digits does not count.
  std::string running = "HTTP server is running at 0.0.0.0:" + std::to_string(http) + ".";
  ASSERT_TRUE(WaitUntil([&] { return second->Output().find(running) != std::string::npos; })) << second->Output();
  // A loaded machine can take long between the log line and the first answer: a generous limit.
  ASSERT_TRUE(WaitUntil([&] { return testsupport::Fetch("POST", http, "/mediaServer/ping").has_value(); }, 60s))
      << second->Output();
  // Asked again because the wait above discards its reply.
  auto ping = testsupport::Fetch("POST", http, "/mediaServer/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(Json::parse(ping->body), Json({{"status", "OK"}}));
  EXPECT_EQ(ping->Header("content-type"), "application/json; charset=utf-8");
  auto get = testsupport::Fetch("GET", http, "/mediaServer/ping");
  ASSERT_TRUE(get);
  // The path exists but accepts POST, hence 405 rather than 404.
  EXPECT_EQ(get->status, 405);

  // "start" again: the models are read again, no second listener or engine.
  auto reply = testsupport::Fetch("POST", platform_port, "/control/request", R"({"action":"start"})");
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->body.find("驱动启动成功"), std::string::npos) << reply->body;
  std::this_thread::sleep_for(9s);  // past the settings step of both starts
  ASSERT_TRUE(second->Running()) << second->Output();
  // Read again, since the earlier checks looked at the log before the second "start" was handled.
  out = second->Output();
  EXPECT_EQ(Count(out, "HTTP server is running at"), 1u) << out;
  // One settings line from the process's own start and one from the "start" sent through the
  // platform.
  EXPECT_EQ(Count(out, "通用摄像头驱动配置:"), 2u) << out;
  // The saved settings already match the models, so neither pass through the settings step asks
  // for another restart.
  EXPECT_EQ(out.find("初始化gb28181配置"), std::string::npos) << out;
  EXPECT_EQ(out.find("web服务器启动失败"), std::string::npos) << out;

  second->Signal(SIGTERM);
  // Status 0 means the driver handled the signal and left by itself; being killed by SIGTERM would
  // give 128 + 15 = 143.
  EXPECT_EQ(second->Wait(20s), 0) << second->Output();
}

}  // namespace driver_process_test
