// The example driver executable with the stand-in platform process and a real mosquitto.
#include "sdk/api/client.h"
#include "sdk/conn/mqtt/mqtt.h"
#include "sdk/support/support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

using testsupport::Process;
using testsupport::WaitUntil;

namespace {

// Paths are resolved against CD_BINARY_DIR, which the test run has to provide; rel is relative to
// the root of the build tree.
std::string Bin(const std::string& rel) { return std::string(std::getenv("CD_BINARY_DIR")) + "/" + rel; }

// Gives each test its own broker and its own directory, which serves as the driver's working
// directory. The drivers are locals of the test bodies, so they are stopped before the destructor
// removes the directory they write to.
struct ProcessTest : ::testing::Test {
  ProcessTest() : dir(testsupport::TempDir("driver-proc")) {}
  ~ProcessTest() override { std::filesystem::remove_all(dir); }

  // The two secrets are strings that occur nowhere else in the settings, so a test can search the
  // driver's log for them. Text in extra goes directly after the mqtt section: indented lines
  // would extend that section, unindented ones start a new key.
  std::string Config(uint16_t platform_port, const std::string& extra = "") {
    return "project: fileproj\nlog:\n  level: debug\nhost: 127.0.0.1\nport: " + std::to_string(platform_port) +
           "\ncredentials:\n  ak: ak\n  sk: sk-proc-secret\ndriver:\n  id: drv\n  name: n\nmqtt:\n  host: 127.0.0.1\n  port: " +
           std::to_string(broker.Port()) + "\n  password: mqtt-proc-secret\n" + extra;
  }
  // The executable's path goes in front because Process runs argv[0]. The working directory is
  // dir, which is why the tests write their settings to dir/etc/config.yaml. Every start truncates
  // the same driver.log, so Output() shows the latest run only.
  std::unique_ptr<Process> Driver(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), Bin("tests/sdk/driver/sdk-example-driver"));
    return std::make_unique<Process>(args, env, dir, dir + "/driver.log");
  }

  testsupport::Mosquitto broker;
  std::string dir;
};

}  // namespace

TEST_F(ProcessTest, ServesThePlatformAndStopsOnTerm) {
  testsupport::WriteFile(dir + "/config.json", R"([{"id":"model-1"}])");
  Process platform({Bin("tools/platform/platform-standin"), "--config", dir + "/config.json", "--port-file",
                    dir + "/port"},
                   {}, dir, dir + "/platform.log");
  ASSERT_TRUE(WaitUntil([&] { return !testsupport::ReadFile(dir + "/port").empty(); }));
  auto port = static_cast<uint16_t>(std::stoi(testsupport::ReadFile(dir + "/port")));
  testsupport::WriteFile(dir + "/etc/config.yaml", Config(port));

  // Subscribing comes before the driver starts: a broker doesn't hand an ordinary message to
  // clients that subscribe after it was published.
  auto sub = sdk::conn::mqtt::Mqtt::NewMqtt("127.0.0.1", broker.Port(), "admin", "",
                                            std::make_shared<sdk::logger::Logger>(), engine::util::Runtime::Shared().executor());
  ASSERT_TRUE(sub);
  std::mutex mu;
  std::string point;
  ASSERT_FALSE(testsupport::Sync((*sub)->Message("data/#", [&](auto&, const std::string&, const std::string& p) {
    // The callback may run on a thread of the shared runtime, so point is written and read under
    // mu.
    std::lock_guard lk(mu);
    point = p;
  })));

  auto driver = Driver();
  ASSERT_TRUE(WaitUntil([&] { return driver->Output().find("示例驱动已启动") != std::string::npos; })) << driver->Output();

  // The platform's control API sends a request on the link and returns the reply.
  sdk::api::Client control("http", "127.0.0.1", port, "p", "", "", std::make_shared<sdk::logger::Logger>());
  auto reply = testsupport::Sync(control.Post({{"action", "run"}, {"data", {{"nodeId", "dev-9"}}}}, "control/request"));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["data"].dump(), R"({"code":200,"result":{"message":"指令写入成功"}})");
  // The point travels through the broker while the reply came over HTTP, so it may arrive later
  // than the reply and has to be waited for.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return !point.empty();
  }));
  // Only the fields are compared, because the rest of the message can differ from run to run.
  EXPECT_EQ(sdk::api::Json::parse(point)["fields"].dump(), R"({"state":1})");
  auto links = testsupport::Sync(control.Get("control/links"));
  ASSERT_TRUE(links);
  EXPECT_EQ((*links)[0]["driverId"], "drv");

  driver->Signal(SIGTERM);
  EXPECT_EQ(driver->Wait(std::chrono::seconds(20)), 0);
  // The output is read after the process has ended, so the searches below cover everything it
  // logged, including its shutdown. Config sets the debug level, which makes the check for leaked
  // secrets as wide as that level allows.
  auto out = driver->Output();
  EXPECT_NE(out.find("DEBUG 关闭服务,terminated"), std::string::npos) << out;
  EXPECT_EQ(out.find("sk-proc-secret"), std::string::npos);
  EXPECT_EQ(out.find("mqtt-proc-secret"), std::string::npos);
  (*sub)->Close();
}

TEST_F(ProcessTest, SettingsDecideHowTheProcessStarts) {
  // One start of the driver: what it is given, the text its log must show, and how it must end.
  struct Case {
    const char* name;
    std::string config;  // empty: no settings file
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;  // -1: still running
    const char* want;
  };
  auto port = testsupport::FreePort();  // no platform: the link keeps failing, the process lives
  // In "flag wins" all three sources name a project (fileproj, envproj, flagproj) and the flag's
  // value must be logged; "env beats file" drops the flag, and envproj must take over.
  std::vector<Case> cases = {
      {"no settings file", "", {}, {}, 1, "FATAL 读取配置,Config File \"config\" Not Found"},
      {"unknown flag", Config(port), {"--verbose"}, {}, 1, "FATAL 读取命令行参数错误,unknown flag: --verbose"},
      {"flag wins", Config(port), {"--project", "flagproj"}, {{"PROJECT", "envproj"}}, -1, "INFO 项目ID: flagproj"},
      {"env beats file", Config(port), {}, {{"PROJECT", "envproj"}}, -1, "INFO 项目ID: envproj"},
      {"broker unreachable", Config(port) , {}, {{"MQTT.PORT", std::to_string(testsupport::FreePort())}}, 1,
       "FATAL 连接mqtt错误,消息队列连接错误,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings left by the case before would otherwise be read by one that expects no file.
    std::filesystem::remove_all(dir + "/etc");
    if (!c.config.empty()) testsupport::WriteFile(dir + "/etc/config.yaml", c.config);
    auto p = Driver(c.args, c.env);
    // The text is looked for in the log file, so this works both for a driver that has already
    // exited and for one that goes on running.
    ASSERT_TRUE(WaitUntil([&] { return p->Output().find(c.want) != std::string::npos; })) << p->Output();
    if (c.status >= 0) {
      EXPECT_EQ(p->Wait(std::chrono::seconds(20)), c.status);
    } else {
      // The signal watch is up once the link task dials.
      ASSERT_TRUE(WaitUntil([&] { return p->Output().find("尝试重新连接WebSocket") != std::string::npos; }));
      // Stop sends SIGTERM first. Zero means that the driver caught it and left by itself; a
      // process killed by the signal would give 128 + 15 = 143.
      EXPECT_EQ(p->Stop(), 0);
    }
  }
}

TEST_F(ProcessTest, EmptyDriverIdEndsTheProcess) {
  // The name is set and the id is left out, so a single missing value is enough for the refusal.
  testsupport::WriteFile(dir + "/etc/config.yaml", "driver:\n  name: n\nmqtt:\n  port: " + std::to_string(broker.Port()) + "\n");
  auto p = Driver();
  EXPECT_EQ(p->Wait(std::chrono::seconds(20)), 1);
  EXPECT_NE(p->Output().find("FATAL 驱动id或name不能为空"), std::string::npos) << p->Output();
}

TEST_F(ProcessTest, LostBrokerEndsTheProcessWithStatusOne) {
  // Nothing is expected to listen on the platform port, so the link only retries and the broker is
  // the one connection that can be lost.
  testsupport::WriteFile(dir + "/etc/config.yaml", Config(testsupport::FreePort()));
  auto p = Driver();
  ASSERT_TRUE(WaitUntil([&] { return p->Output().find("项目ID") != std::string::npos; }));
  // Connected once the link task has started dialling (after the broker link is up).
  ASSERT_TRUE(WaitUntil([&] { return p->Output().find("尝试重新连接WebSocket") != std::string::npos; })) << p->Output();
  // Stop normally returns once mosquitto has ended. The fixture's destructor stops it again, which
  // does nothing because the exit status is already stored.
  broker.Stop();
  EXPECT_EQ(p->Wait(std::chrono::seconds(20)), 1);
  EXPECT_NE(p->Output().find("FATAL 消息队列连接错误,"), std::string::npos) << p->Output();
}
