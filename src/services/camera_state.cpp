/*
 * Derives channel states from the registry and reports camera states to the platform. One job asks
 * for fresh catalogs, waits, and rewrites channelStateFromVexa through ChannelStates. The
 * per-model job only reads that map, so its answers are as old as the last refresh, and it uses
 * nodeStateValueCache to decide whether an offline camera still has to be reported.
 */
#include "services/camera_driver.h"
#include "engine/util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>

namespace services {

namespace {

// "07:31.250": local minutes, seconds and milliseconds.
std::string ClockStamp(std::chrono::system_clock::time_point t) {
  auto tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // The part of the time below one second: 12345 ms since the epoch gives 345.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  return fmt::format("{:02}:{:02}.{:03}", tm.tm_min, tm.tm_sec, ms);
}

}  // namespace

std::map<std::string, std::string> ChannelStates(const std::vector<DeviceView>& devices,
                                                 std::chrono::system_clock::time_point now,
                                                 const sdk::logger::Logger& log) {
  std::map<std::string, std::string> out;
  for (const auto& d : devices) {
    if (d.id.empty()) {
      log.Error(fmt::format("sip设备[{}]的ID为空", d.id));
      continue;
    }
    if (d.id.size() != 20) {
      log.Error(fmt::format("sip设备[{}]的ID长度错误", d.id));
      continue;
    }
    if (d.channels.empty()) {
      log.Warn(fmt::format("sip设备[{}]的通道数为0", d.id));
      continue;
    }
    // A keep-alive exactly 60 seconds old still counts; one 61 seconds old turns all the device's
    // channels OFF, whatever status they hold.
    bool stale = d.lastKeepalive + std::chrono::seconds(60) < now;
    for (const auto& c : d.channels) {
      if (c.id.empty()) {
        log.Error(fmt::format("通道[{}]的ID为空", c.id));
        break;
      }
      if (c.id.size() != 20) {
        log.Error(fmt::format("通道[{}]的ID长度错误", c.id));
        break;
      }
      // A channel marked NoParent takes its device's status: with the device "Online" it becomes
      // "ONLINE" and then "ON" below.
      std::string state = c.status == "NoParent" ? engine::util::ToUpper(d.status) : engine::util::ToUpper(c.status);
      if (state == "ALARMED" || state == "ONLINE") state = "ON";
      if (stale) {
        log.Debug(fmt::format("通道[{}:{}]超时掉线", d.id, c.id));
        state = "OFF";
      }
      log.Debug(fmt::format("缓存通道[{}:{}] 状态:{}", d.id, c.id, state));
      out[d.id + ":" + c.id] = std::move(state);
    }
  }
  return out;
}

asio::awaitable<void> CameraDriver::updateDeviceStateFromVexa() {
  App* app = CurrentApp();
  if (!app) co_return;
  co_await backend_->CatalogAll();
  // Lets the catalog answers arrive.
  if (!co_await life_.Sleep(std::chrono::seconds(2))) co_return;
  auto now = opts_.now ? opts_.now() : std::chrono::system_clock::now();
  auto states = ChannelStates(backend_->Devices(), now, app->GetLogger());
  // New states are written before vanished keys are removed. Clearing the map first would let
  // checkCamStateOfModel find no key for a live channel and take it as OFF.
  for (auto& [k, v] : states) channelStateFromVexa.Set(k, v);
  for (auto& [k, v] : channelStateFromVexa.Snapshot()) {
    if (!states.count(k)) channelStateFromVexa.Delete(k);
  }
  app->GetLogger().Info("从媒体服务器获取设备状态成功");
}

asio::awaitable<void> CameraDriver::checkCamStateOfModel(std::string name, std::map<std::string, std::string> checkMap) {
  App* app = CurrentApp();
  if (!app) co_return;
  auto& log = app->GetLogger();
  auto now = opts_.now ? opts_.now() : std::chrono::system_clock::now();
  log.Info(fmt::format("{} {} {}", ClockStamp(now), "开始检查设备状态,模型名称:", name));
  for (const auto& [id, key] : checkMap) {
    // A channel the registry does not list counts as OFF.
    std::string state = channelStateFromVexa.Get(key).value_or("OFF");
    bool online = state == "ON";
    // cam is a copy, so no lock is held while WritePoints is awaited.
    if (auto cam = Camera(id)) {
      for (const auto& tag : cam->device.tags) {
        if (tag.id != "state") continue;
        std::optional<int> report;
        if (online) {
          // Online is reported on each pass, offline only on the change from online. States OFF,
          // ON, ON, OFF, OFF report nothing, 1, 1, 0, nothing, since the first OFF finds no cached
          // value and the last finds 0.
          report = 1;
        } else if (auto last = nodeStateValueCache.Get(id)) {
          if (*last == 0) log.Debug("资产不在线,不更新数据点");
          else report = 0;
        }
        if (!report) continue;
        sdk::driver::Point p;
        p.ID = id;
        p.Fields.push_back({tag.ToJson(), *report});
        if (auto err = co_await app->WritePoints(std::move(p))) {
          log.Error(fmt::format("WritePoints失败,err:{}", err.text()));
        }
      }
      nodeStateValueCache.Set(id, online ? 1 : 0);
    } else {
      log.Error(fmt::format("CameraMap里未找到设备:{}", id));
    }
    log.Info(fmt::format("缓存通道状态:{}:{}", id, state));
  }
}

}  // namespace services
