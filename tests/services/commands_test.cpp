// PTZ command texts and the op sequences of "run" commands.
#include "services/camera_driver.h"
#include "services/fake_app.h"

#include "engine/util/task.h"
#include "sdk/support/support.h"

#include <gtest/gtest.h>

namespace commands_test {

using services::CameraDriver;
using services_test::FakeApp;
using services_test::FakeBackend;
using services_test::Json;

constexpr const char* kDev = "34020000001320000001";
constexpr const char* kChan = "34020000001310000001";
// The same key serves twice: as the entry in the backend's known set, and, followed by a space, as
// the start of each text expected from Texts().
const std::string kKey = std::string(kDev) + ":" + kChan;
// The fixed stop text is upper case while texts built from a speed are lower case, and the
// comparisons here are case-sensitive. Its last byte is the sum of the others: A5 + 0F + 01 = B5.
const std::string kStop = kKey + " A50F0100000000B5";

// One camera "cam-1" on kDev/kChan, registered in the fake backend.
struct Driver {
  FakeApp app;
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::vector<std::string> printed;
  // Declared last so that it is destroyed first, while the app, the backend and the vector its
  // print callback writes to still exist.
  std::unique_ptr<CameraDriver> driver;

  Driver() {
    backend->known = {kKey};
    services::CameraDriverOptions o;
    o.backend = backend;
    o.startEngine = false;
    // The callback holds this, so a Driver has to stay where it was built.
    o.print = [this](std::string_view l) { printed.emplace_back(l); };
    driver = std::make_unique<CameraDriver>(o);
    std::string config = Json::array({Json{{"id", "m"},
                                           {"name", "m"},
                                           {"device", {{"settings", {{"enableconfig", true}}}}},
                                           {"devices", Json::array({Json{{"id", "cam-1"},
                                                                         {"device", {{"settings", {{"sipId", kDev}, {"sipChannel", kChan}}}}}}})}}})
                             .dump();
    auto [rec, err] = driver->handleModels(app, config);
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and does not
    // compile in a constructor.
    EXPECT_FALSE(err) << err.text();
  }

  // Blocks until the whole op sequence has ended, including the pause before a stop, so the
  // backend's records are complete when it returns.
  engine::util::Result<Json> Run(const Json& command, const std::string& node = "cam-1") {
    sdk::driver::Command c{node, "sn", command};
    return testsupport::Sync(driver->Run(app, c));
  }
};

Json Ops(std::vector<Json> ops, Json params = nullptr) {
  Json c{{"name", "c"}, {"ops", ops}};
  // Without params the key is left out altogether instead of being sent as null.
  if (!params.is_null()) c["params"] = params;
  return c;
}

// The speed is multiplied by 25 and written twice, followed by a zero byte and the low byte of the
// sum. Speed 3 gives 75 = 4b, and a5+0f+01+08+4b+4b = 153 hex, so the text ends in 53. The cap of
// 10 gives 250 = fa; 12 would give 300, which does not fit in a byte.
TEST(PtzCmdTest, WorkedTexts) {
  struct Case {
    const char* name;
    uint8_t code;
    Json value;
    std::string want;
  } cases[] = {
      {"up at the default speed", 0x08, nullptr, "a50f01084b4b0053"},
      {"left at 10", 0x02, 10, "a50f0102fafa00ab"},
      {"left at 12 is cut to 10", 0x02, 12, "a50f0102fafa00ab"},
      {"text speed", 0x02, "10", "a50f0102fafa00ab"},
      {"fraction cut", 0x08, 3.9, "a50f01084b4b0053"},
      {"unparsable text gives 3", 0x08, "fast", "a50f01084b4b0053"},
      {"zero gives 3", 0x08, 0, "a50f01084b4b0053"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    models::Op op;
    op.Value = c.value;
    uint8_t first[4] = {0xA5, 0x0F, 0x01, c.code};
    // The last argument is the speed used when the op's value is null, zero or not a number.
    auto r = services::buildPtzCmd(op, first, 3);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want);
  }
}

// The kind selects the fourth byte (82 for the empty kind, 81 for set, 83 for del) and the preset
// number goes into the sixth. Numeric text is accepted and 2.7 is cut to 2, but unparsable text,
// null and booleans fail instead of falling back to a default as the speed does.
TEST(PtzCmdTest, PresetTexts) {
  struct Case {
    const char* kind;
    Json value;
    const char* want;  // null: fails
  } cases[] = {
      {"", 5, "a50f01820005003c"},
      {"set", 1, "a50f018100010037"},
      {"set", "1", "a50f018100010037"},
      {"del", 2.7, "a50f01830002003a"},
      {"", "abc", nullptr},
      {"", nullptr, nullptr},
      {"", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.value.dump());
    auto r = services::buildPresetCmd(c.kind, c.value);
    if (!c.want) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "预置位类型错误");
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(RunTest, OpSequences) {
  struct Case {
    const char* name;
    Json command;
    std::vector<std::string> want;
    const char* error = nullptr;
  } cases[] = {
      {"short step then stop", Ops({{{"action", "cameraUp"}}}), {kKey + " a50f01084b4b0053", kStop}},
      {"continuous move has no stop", Ops({{{"action", "cameraUp"}, {"continue", true}}}), {kKey + " a50f01084b4b0053"}},
      {"left then preset: both followed by a stop",
       Ops({{{"action", "cameraLeft"}}, {{"action", "cameraPreset"}, {"value", 5}}}),
       {kKey + " a50f01024b4b004d", kStop, kKey + " a50f01820005003c", kStop}},
      {"bound form value gives the speed",
       Ops({{{"action", "cameraDown"}, {"param", "speed"}, {"continue", true}}}, Json{{"speed", 2}}),
       {kKey + " a50f01043232001d"}},
      {"zoom texts are fixed", Ops({{{"action", "cameraZoomIn"}, {"continue", true}}}), {kKey + " A50F011000005015"}},
      {"bad preset", Ops({{{"action", "cameraPreset"}, {"value", "abc"}}}), {}, "计算校验值失败"},
      {"unknown action after a sent op",
       Ops({{{"action", "cameraStop"}}, {{"action", "jump"}}, {{"action", "cameraStop"}}}),
       {kStop},
       "未知指令"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new driver for each case, since the camera speed and the sent texts would otherwise carry
    // over.
    Driver d;
    auto r = d.Run(c.command);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, Json(""));
    }
    // Checked after failures too: ops sent before the failing one stay sent, and those after it
    // are not run.
    EXPECT_EQ(d.backend->Texts(), c.want);
  }
}

TEST(RunTest, StopFollowsHalfASecondLater) {
  Driver d;
  ASSERT_TRUE(d.Run(Ops({{{"action", "cameraRight"}}})));
  ASSERT_EQ(d.backend->sent.size(), 2u);
  // Just a lower bound, so a slow machine cannot fail the test.
  EXPECT_GE(d.backend->sent[1].at - d.backend->sent[0].at, std::chrono::milliseconds(500));
}

TEST(RunTest, SpeedCarriesOverToLaterCommands) {
  Driver d;
  // The value is text on purpose; the driver keeps it as the number 7.
  ASSERT_TRUE(d.Run(Ops({{{"action", "cameraSpeed"}, {"value", "7"}}})));
  EXPECT_EQ(d.driver->CameraSpeed(), 7);
  ASSERT_TRUE(d.Run(Ops({{{"action", "cameraDown"}, {"continue", true}}})));
  // The speed op sends its empty text too; the movement then runs at 7 × 25 = 0xAF.
  EXPECT_EQ(d.backend->Texts(), (std::vector<std::string>{kKey + " ", kKey + " a50f0104afaf0017"}));
}

// An unknown node and an ops value that is not a list get the same message, even though the second
// run names the existing cam-1.
TEST(RunTest, Refusals) {
  Driver d;
  auto unknown = d.Run(Ops({{{"action", "cameraUp"}}}), "cam-404");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "平台中未找到该设备");
  auto bad = d.Run(Json{{"ops", "not a list"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "平台中未找到该设备");
  // The models still hold cam-1 but the backend no longer knows its channel, which gives a
  // different message from an unknown node.
  d.backend->known.clear();
  auto gone = d.Run(Ops({{{"action", "cameraUp"}}}));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "未找到设备,请检查设备是否已连接到平台");
  EXPECT_TRUE(d.backend->Texts().empty());
}

TEST(RunTest, UnknownActionIsPrinted) {
  Driver d;
  ASSERT_FALSE(d.Run(Ops({{{"action", "spin"}}})));
  // The message reaches the print callback exactly once, besides failing the run.
  EXPECT_EQ(d.printed, std::vector<std::string>{"未知指令"});
}

TEST(RunTest, OtherOperations) {
  Driver d;
  EXPECT_EQ(*testsupport::Sync(d.driver->Debug(d.app, "x")), Json("implement me"));
  // An empty batch and an empty tag write both count as success; the tag write also leaves a log
  // line.
  EXPECT_TRUE(testsupport::Sync(d.driver->BatchRun(d.app, {})));
  EXPECT_TRUE(testsupport::Sync(d.driver->WriteTag(d.app, {})));
  EXPECT_TRUE(d.app.Logged("未实现WriteTag"));
}

}  // namespace commands_test
