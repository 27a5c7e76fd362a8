// Camera models: decoding, GB28181 settings, camera records, per-model jobs, tags, the schema.
#include "models/models.h"
#include "services/camera_driver.h"
#include "services/fake_app.h"

#include "engine/util/task.h"
#include "sdk/support/support.h"

#include <gtest/gtest.h>

namespace models_test {

using services_test::FakeApp;
using services_test::FakeBackend;
using services_test::Json;

// Null devices leave the key out entirely, while an empty array is written as an empty list;
// DecodeModels tells the two apart.
Json Model(Json settings, Json devices = nullptr, const char* name = "m") {
  Json m{{"name", name}, {"device", {{"settings", settings}}}};
  if (!devices.is_null()) m["devices"] = devices;
  return m;
}

// Calls handleModels directly, without Start, so a test gets the record and the error back instead
// of reading them from the log. The app is declared before the driver and so outlives it. The
// empty exit and print callbacks swallow whatever the driver passes them.
struct Fixture {
  FakeApp app;
  std::unique_ptr<services::CameraDriver> driver;
  Fixture() {
    services::CameraDriverOptions o;
    o.backend = std::make_shared<FakeBackend>();
    o.startEngine = false;
    o.minute = std::chrono::hours(1);  // the jobs' first runs are all that happens
    o.exit = [](int) {};
    o.print = [](std::string_view) {};
    driver = std::make_unique<services::CameraDriver>(o);
  }
  std::pair<std::optional<services::GB28181Config>, engine::util::Error> Handle(const Json& models) {
    return driver->handleModels(app, models.dump());
  }
};

TEST(DecodeModelsTest, KeysMatchWithoutCaseAndTypesAreChecked) {
  // Spells the same keys in several letter cases, and gives interval a fraction, which it accepts
  // while the ports do not.
  auto ok = models::DecodeModels(R"([{"ID":"m","Device":{"Settings":{"EnableConfig":true,"SipPort":5070,
      "Interval":0.5,"SIPPASSWORD":"pw"}},"devices":[{"id":"d","device":{"settings":{"SIPID":"x","sipchannel":"y"}}}]}])");
  ASSERT_TRUE(ok) << ok.error().text();
  const auto& s = (*ok)[0].device.settings;
  EXPECT_TRUE(s.enableconfig);
  EXPECT_EQ(s.sipport, 5070);
  EXPECT_EQ(s.interval, 0.5);
  EXPECT_EQ(s.sippassword, "pw");
  EXPECT_EQ((*ok)[0].devices->at(0).device.settings.sipId, "x");
  EXPECT_EQ((*ok)[0].devices->at(0).device.settings.sipChannel, "y");

  // In turn: a fraction for a whole number, a string for a number, an object where the model list
  // belongs, an object where the device list belongs, and text cut off in the middle.
  for (const char* bad : {R"([{"device":{"settings":{"sipport":5060.5}}}])", R"([{"device":{"settings":{"mediaport":"1"}}}])",
                          R"({"id":"not a list"})", R"([{"devices":{}}])", "[{"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(models::DecodeModels(bad));
  }
  // A missing key and an explicit null both decode to no list, but [] decodes to a list that is
  // present and empty. The check is on the optional itself, not on its size.
  auto absent = models::DecodeModels(R"([{"id":"a"},{"id":"b","devices":null},{"id":"c","devices":[]}])");
  ASSERT_TRUE(absent);
  EXPECT_FALSE((*absent)[0].devices);
  EXPECT_FALSE((*absent)[1].devices);
  EXPECT_TRUE((*absent)[2].devices);
}

TEST(HandleModelsTest, SettingsRecordAsYaml) {
  struct Case {
    const char* name;
    Json models;
    std::string yaml;
  } cases[] = {
      {"defaults", Json::array({Model({{"enableconfig", true}})}),
       "realm: \"3402000000\"\nsipip: 127.0.0.1\nmediaip: 127.0.0.1\nserial: \"34020000002000000001\"\nport:\n  sip: udp:5060\n  media: tcp:58200\n"},
      {"given values; tcp signalling is still written as udp; the password is trimmed",
       Json::array({Model({{"enableconfig", true}, {"realm", "4401"}, {"sipip", "10.1.1.1"}, {"serial", "44010000002000000001"},
                           {"sipport", 5070}, {"sipnetwork", "tcp"}, {"sippassword", " pw "}, {"mediaport", 30000},
                           {"medianetwork", "udp"}})}),
       "realm: \"4401\"\nsipip: 10.1.1.1\nmediaip: 10.1.1.1\npassword: pw\nserial: \"44010000002000000001\"\nport:\n  sip: udp:5070\n  media: udp:30000\n"},
      {"blank password is left out", Json::array({Model({{"enableconfig", true}, {"sippassword", "   "}})}),
       "realm: \"3402000000\"\nsipip: 127.0.0.1\nmediaip: 127.0.0.1\nserial: \"34020000002000000001\"\nport:\n  sip: udp:5060\n  media: tcp:58200\n"},
      {"the last enabled model wins",
       Json::array({Model({{"enableconfig", true}, {"realm", "first"}}), Model({{"enableconfig", false}, {"realm", "off"}}),
                    Model({{"enableconfig", true}, {"realm", "second"}})}),
       "realm: second\nsipip: 127.0.0.1\nmediaip: 127.0.0.1\nserial: \"34020000002000000001\"\nport:\n  sip: udp:5060\n  media: tcp:58200\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new driver for each case, so no cameras or settings carry over from the one before.
    Fixture f;
    auto [rec, err] = f.Handle(c.models);
    ASSERT_FALSE(err) << err.text();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->ToYaml(), c.yaml);
  }
}

TEST(HandleModelsTest, Refusals) {
  Fixture f;
  // With no enabled model the call ends in an error before any camera is registered: device d is
  // listed, yet the count stays 0. Beside an enabled model, the devices of a disabled one do
  // count, as CamerasAndJobsOfEveryModel shows.
  auto [none, err] = f.Handle(Json::array({Model({{"enableconfig", false}}, Json::array({Json{{"id", "d"}}}))}));
  EXPECT_FALSE(none);
  EXPECT_EQ(err.text(), "未找到服务器配置");
  EXPECT_EQ(f.driver->CameraCount(), 0u);
  // The fraction in sipport fails in decoding, so this error comes from the JSON step and not from
  // the search for an enabled model.
  auto [bad, err2] = f.Handle(Json::array({Model({{"sipport", 1.5}})}));
  EXPECT_FALSE(bad);
  EXPECT_TRUE(err2);
  EXPECT_TRUE(f.app.Logged("解析models配置错误:"));
}

TEST(HandleModelsTest, CamerasAndJobsOfEveryModel) {
  Fixture f;
  testsupport::Sync(f.driver->Start(f.app, "[]"));  // makes the scheduler
  // Taken after Start, so that jobs the driver adds for itself do not count as model jobs.
  auto jobs_before = f.driver->Jobs()->Len();
  auto dev = [](const char* id) { return Json{{"id", id}, {"device", {{"settings", {{"sipId", "s"}, {"sipChannel", "c"}}}}}}; };
  // Camera a is listed under two models but counts once, so a, b, c and d make 4. The interval 2.9
  // is cut to 2 minutes, and a 5-minute interval is logged beside the configured 0.500000. The
  // interval -1 keeps its job from starting, though camera d is still registered.
  Json models = Json::array({
      Model({{"enableconfig", true}, {"interval", 0.5}}, Json::array({dev("a"), dev("b")}), "half"),
      Model({{"interval", 2.9}}, Json::array({dev("c"), dev("a")}), "disabled but with devices"),
      Model({{"interval", -1}}, Json::array({dev("d")}), "negative"),
      Model({}, nullptr, "no devices"),
  });
  auto [rec, err] = f.Handle(models);
  ASSERT_FALSE(err);
  EXPECT_EQ(f.driver->CameraCount(), 4u);
  // Two jobs come from four models: the negative interval fails to start and the last model has no
  // devices to check.
  EXPECT_EQ(f.driver->Jobs()->Len() - jobs_before, 2u);
  EXPECT_TRUE(f.app.Logged("模型配置读取间隔为0.500000分"));
  EXPECT_TRUE(f.app.Logged("读取间隔为5分"));
  EXPECT_TRUE(f.app.Logged("读取间隔为2分"));
  EXPECT_TRUE(f.app.Logged("模型negative 定时任务启动失败:"));
  EXPECT_TRUE(f.app.Logged("摄像头总数:4"));
}

// Goes through Start and Reload as a host would, to show that a reload replaces the camera map and
// does not merge into it: after old and then new, the count is 1.
TEST(HandleModelsTest, ReloadKeepsOnlyTheNewCameras) {
  FakeApp app;
  services::CameraDriverOptions o;
  o.backend = std::make_shared<FakeBackend>();
  o.startEngine = false;
  o.exit = [](int) {};
  o.print = [](std::string_view) {};
  services::CameraDriver driver(o);
  auto cfg = [](const char* id) {
    return Json::array({Model({{"enableconfig", true}}, Json::array({Json{{"id", id}}}))}).dump();
  };
  testsupport::Sync(driver.Start(app, cfg("old")));
  EXPECT_TRUE(driver.Camera("old"));
  testsupport::Sync(driver.Reload(app, cfg("new")));
  EXPECT_FALSE(driver.Camera("old"));
  EXPECT_TRUE(driver.Camera("new"));
  EXPECT_EQ(driver.CameraCount(), 1u);
  EXPECT_TRUE(app.Logged("reload"));
}

// Tags are matched by id. The device's entry wins as a whole, except that a null mod is filled
// from the model's tag of the same id.
TEST(TagsMergeTest, DeviceValuesStayModelValuesFillGaps) {
  auto tag = [](const char* id, const char* name, Json mod) {
    models::Tag t;
    t.id = id;
    t.name = name;
    t.mod = mod;
    return t;
  };
  // Four tags with three ids go in. The id state is in both lists: the name comes from the device,
  // and mod is 10 from the model because the device's is null. The ids temp and extra are each in
  // one list and pass through unchanged.
  auto merged = services::tagsMerge({tag("state", "model state", 10), tag("temp", "temperature", 2)},
                                    {tag("state", "device state", nullptr), tag("extra", "x", 3)});
  // Indexed by id so the checks do not depend on the order of the merged list.
  std::map<std::string, models::Tag> by;
  for (auto& t : merged) by[t.id] = t;
  ASSERT_EQ(by.size(), 3u);
  EXPECT_EQ(by["state"].name, "device state");
  EXPECT_EQ(by["state"].mod, Json(10));
  EXPECT_EQ(by["temp"].name, "temperature");
  EXPECT_EQ(by["extra"].mod, Json(3));
  // Both sides set mod here, so the device's 4 stays and the model's 10 is ignored.
  auto kept = services::tagsMerge({tag("state", "m", 10)}, {tag("state", "d", 4)});
  EXPECT_EQ(kept.at(0).mod, Json(4));
}

TEST(SchemaTest, FixedTextInParentheses) {
  const auto& s = services::SchemaText();
  // Must stop the test when it fails: the size arithmetic below is unsigned and would wrap on a
  // shorter text.
  ASSERT_GT(s.size(), 3u);
  EXPECT_EQ(s.front(), '(');
  EXPECT_EQ(s.substr(s.size() - 2), ")\n");
  // Drops the opening parenthesis and the closing one with its newline, three characters in all.
  // For a text of 5 characters, ({}) and a newline, substr(1, 2) leaves {}.
  auto j = Json::parse(s.substr(1, s.size() - 3));
  EXPECT_EQ(j["key"], "driver-kestrel");
  EXPECT_EQ(j["title"], "媒体服务器");
  auto settings = j["model"]["properties"]["settings"];
  EXPECT_EQ(settings["required"], Json::array({"sipip"}));
  EXPECT_EQ(settings["properties"]["medianetwork"]["enum"], Json::array({"tcp", "udp"}));
  auto ops = j["model"]["properties"]["commands"]["items"]["properties"]["ops"]["items"]["properties"];
  // With 15 actions, index 14 below is the last, so adding or reordering actions in the schema
  // means changing both lines.
  EXPECT_EQ(ops["action"]["enum"].size(), 15u);
  EXPECT_EQ(ops["action"]["enum"][14], "cameraSpeed");
  EXPECT_EQ(j["device"]["properties"]["settings"]["required"], Json::array({"sipId", "sipChannel"}));
  // Two-space indentation.
  EXPECT_EQ(s.substr(0, 5), "({\n  ");
}

TEST(MaskTest, PasswordsNeverReachTheLog) {
  // The key is in mixed case because settings keys match without case; a mask that looked only for
  // sippassword would let this one through.
  std::string cfg = R"([{"device":{"settings":{"SipPassword":"s3cret","sipip":"1.2.3.4"}}}])";
  auto masked = services::MaskPasswords(cfg);
  EXPECT_EQ(masked.find("s3cret"), std::string::npos);
  EXPECT_NE(masked.find("1.2.3.4"), std::string::npos);
  Fixture f;
  // Start logs the configuration it is given, so the whole log is searched afterwards, not just
  // the masked text.
  testsupport::Sync(f.driver->Start(f.app, cfg));
  EXPECT_TRUE(f.app.Logged("通用摄像头驱动配置:"));
  EXPECT_EQ(f.app.Log().find("s3cret"), std::string::npos);
}

}  // namespace models_test
