// Channel states from the registry, and the online points reported per camera.
#include "services/camera_driver.h"
#include "services/driver_server.h"
#include "services/fake_app.h"

#include "engine/util/task.h"

#include <gtest/gtest.h>

namespace state_test {

using services::ChannelView;
using services::DeviceView;
using services_test::FakeApp;
using services_test::FakeBackend;
using services_test::Json;
using Clock = std::chrono::system_clock;

// Each id has 20 characters, the length ChannelStates requires; the short-id cases below cut
// characters off these.
const std::string D1 = "34020000001320000001", D2 = "34020000001320000002";
const std::string C1 = "34020000001310000001", C2 = "34020000001310000002";

// Results are keyed "device:channel" and states come out in upper case. A device with a bad id
// yields no entries at all, whereas a stale keep-alive still yields entries, set to OFF. A bad
// channel id stops the rest of that device only: channels before it stay, and the next device is
// still read.
TEST(ChannelStatesTest, RulesPerChannel) {
  auto now = Clock::now();
  // Well inside the keep-alive limit, which the cases at 59 s and 61 s bracket. The same now is
  // passed to ChannelStates, so the ages are exact however slowly the test runs.
  auto fresh = now - std::chrono::seconds(5);
  struct Case {
    const char* name;
    std::vector<DeviceView> devices;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"lower-case on is online", {{D1, "ONLINE", fresh, {{C1, "on"}}}}, {{D1 + ":" + C1, "ON"}}},
      {"NoParent takes the device status", {{D1, "ALARMED", fresh, {{C1, "NoParent"}}}}, {{D1 + ":" + C1, "ON"}}},
      {"NoParent under an offline device", {{D1, "offline", fresh, {{C1, "NoParent"}}}}, {{D1 + ":" + C1, "OFFLINE"}}},
      {"other texts stay", {{D1, "ONLINE", fresh, {{C1, "OFF"}, {C2, "Vlost"}}}},
       {{D1 + ":" + C1, "OFF"}, {D1 + ":" + C2, "VLOST"}}},
      {"keep-alive 61 s old", {{D1, "ONLINE", now - std::chrono::seconds(61), {{C1, "ON"}, {C2, "ON"}}}},
       {{D1 + ":" + C1, "OFF"}, {D1 + ":" + C2, "OFF"}}},
      {"keep-alive 59 s old", {{D1, "ONLINE", now - std::chrono::seconds(59), {{C1, "ON"}}}}, {{D1 + ":" + C1, "ON"}}},
      {"19-character device id", {{D1.substr(1), "ONLINE", fresh, {{C1, "ON"}}}}, {}},
      {"empty device id", {{"", "ONLINE", fresh, {{C1, "ON"}}}}, {}},
      {"no channels", {{D1, "ONLINE", fresh, {}}}, {}},
      {"empty second channel id ends the device",
       {{D1, "ONLINE", fresh, {{C1, "ON"}, {"", "ON"}, {C2, "ON"}}}, {D2, "ONLINE", fresh, {{C1, "ON"}}}},
       {{D1 + ":" + C1, "ON"}, {D2 + ":" + C1, "ON"}}},
      {"short channel id ends the device", {{D1, "ONLINE", fresh, {{C1.substr(2), "ON"}, {C2, "ON"}}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp app;
    EXPECT_EQ(services::ChannelStates(c.devices, now, app.GetLogger()), c.want);
  }
}

// A driver with two cameras of one model, "on" (channel C1) and "off" (channel C2, no state tag
// on "plain"), whose registry the test sets.
struct StateDriver {
  FakeApp app;
  // Shared with the driver, so a test can change the registry after the driver has been built.
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::unique_ptr<services::CameraDriver> driver;
  // Camera id to "device:channel", the same key that ChannelStates produces; the check looks up
  // each camera's state by it.
  std::map<std::string, std::string> checkMap;

  StateDriver() {
    services::CameraDriverOptions o;
    o.backend = backend;
    o.startEngine = false;
    driver = std::make_unique<services::CameraDriver>(o);
    auto cam = [](const char* id, const std::string& ch, bool tag) {
      Json d{{"id", id}, {"device", {{"settings", {{"sipId", D1}, {"sipChannel", ch}}}}}};
      if (tag) d["device"]["tags"] = Json::array({Json{{"id", "state"}, {"name", "在线"}}});
      return d;
    };
    Json models = Json::array({Json{{"name", "m"},
                                    {"device", {{"settings", {{"enableconfig", true}}}}},
                                    {"devices", Json::array({cam("cam-1", C1, true), cam("plain", C2, false)})}}});
    auto [rec, err] = driver->handleModels(app, models.dump());
    EXPECT_FALSE(err);
    // The update and check calls take no app argument, so the driver needs one set before the
    // first Round.
    driver->UseApp(app);
    checkMap = {{"cam-1", D1 + ":" + C1}, {"plain", D1 + ":" + C2}};
  }
  // Stamps the keep-alive with the current time on each call, so a state changes only through
  // status1 and not through age. Channel C2 is always ON.
  void Registry(const std::string& status1) {
    std::lock_guard lk(backend->mu);
    backend->devices = {{D1, "ONLINE", Clock::now(), {{C1, status1}, {C2, "ON"}}}};
  }
  // One refresh (its two-second wait included) and one check.
  void Round() {
    // The refresh must come first: the check works from the channel states it stored and does not
    // ask the backend itself.
    engine::util::RunSync(driver->updateDeviceStateFromVexa());
    engine::util::RunSync(driver->checkCamStateOfModel("m", checkMap));
  }
};

// Each online check writes a 1, but a 0 is written only on the change from online to offline. A
// camera first seen offline therefore gets state 0 and no point.
TEST(CheckStateTest, ReportsOnlineEveryTimeAndOfflineOnce) {
  StateDriver d;
  // Unknown → offline: nothing reported.
  d.Registry("OFF");
  engine::util::RunSync(d.driver->updateDeviceStateFromVexa());
  // Each refresh asks the devices for their catalogs once.
  EXPECT_EQ(d.backend->catalogs.load(), 1);
  engine::util::RunSync(d.driver->checkCamStateOfModel("m", d.checkMap));
  EXPECT_TRUE(d.app.Points().empty());
  EXPECT_EQ(d.driver->NodeState("cam-1"), 0);

  // Online, online, offline, offline, online.
  std::vector<std::pair<const char*, std::vector<std::string>>> steps = {
      {"ON", {"cam-1=1"}}, {"ON", {"cam-1=1"}}, {"OFF", {"cam-1=0"}}, {"OFF", {}}, {"ON", {"cam-1=1"}}};
  // The second OFF writes nothing because the stored state is already 0, and the final ON writes 1
  // again. Clearing the points first leaves just those of the current step, so RawPoints below
  // holds only the last one.
  for (auto& [status, want] : steps) {
    SCOPED_TRACE(status);
    d.app.ClearPoints();
    d.Registry(status);
    d.Round();
    EXPECT_EQ(d.app.Points(), want);
  }
  // The camera without a state tag is never reported, but its state is kept.
  EXPECT_EQ(d.driver->NodeState("plain"), 1);
  EXPECT_TRUE(d.app.Logged("资产不在线,不更新数据点"));
  EXPECT_TRUE(d.app.Logged("从媒体服务器获取设备状态成功"));

  // The point carries the state tag and the value 1, stamped by the SDK.
  auto p = d.app.RawPoints().at(0);
  EXPECT_EQ(p.UnixTime, 0);
  EXPECT_EQ(p.Fields.at(0).Tag["id"], "state");
  EXPECT_EQ(p.Fields.at(0).Tag["name"], "在线");
}

// A channel missing from a refresh loses its stored state, and the check reads that absence as
// offline. Since cam-1 was online in the first round, the change writes one 0.
TEST(CheckStateTest, ChannelsThatLeaveTheRegistryReadOff) {
  StateDriver d;
  d.Registry("ON");
  d.Round();
  EXPECT_EQ(d.driver->ChannelState(D1 + ":" + C1), "ON");
  d.app.ClearPoints();
  {
    std::lock_guard lk(d.backend->mu);
    d.backend->devices.clear();
  }
  d.Round();
  EXPECT_FALSE(d.driver->ChannelState(D1 + ":" + C1));
  EXPECT_EQ(d.app.Points(), std::vector<std::string>{"cam-1=0"});
}

TEST(CheckStateTest, UnknownCameraIsLoggedAndSkipped) {
  StateDriver d;
  d.Registry("ON");
  engine::util::RunSync(d.driver->updateDeviceStateFromVexa());
  // The channel key is valid and online, so the camera id alone causes the skip; no state is
  // stored under it either.
  engine::util::RunSync(d.driver->checkCamStateOfModel("m", {{"ghost", D1 + ":" + C1}}));
  EXPECT_TRUE(d.app.Logged("CameraMap里未找到设备:ghost"));
  EXPECT_FALSE(d.driver->NodeState("ghost"));
  EXPECT_TRUE(d.app.Points().empty());
}

TEST(SummaryCountTest, CountsDevicesAndChannels) {
  // The empty keep-alive times are far in the past, yet D1 counts as online: this count goes by
  // status text and ignores age.
  std::vector<DeviceView> devices = {{D1, "ONLINE", {}, {{C1, "ON"}, {C2, "OFF"}}},
                                     {D2, "OFFLINE", {}, {{C1, "NoParent"}}}};
  auto c = services::CountDevices(devices);
  EXPECT_EQ(c.DeviceSum, 2);
  EXPECT_EQ(c.OnlineDeviceSum, 1);
  EXPECT_EQ(c.ChannelSum, 3);
  EXPECT_EQ(c.OnlineChannelSum, 1);
  // One change raises both online counts from 1 to 2, because the NoParent channel follows its
  // device. The lower-case text shows that case does not matter here either.
  devices[1].status = "online";
  c = services::CountDevices(devices);
  EXPECT_EQ(c.OnlineDeviceSum, 2);
  EXPECT_EQ(c.OnlineChannelSum, 2);
}

}  // namespace state_test
