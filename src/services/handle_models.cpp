/*
 * Turns the models configuration into the GB28181 server settings, the camera table and one
 * periodic state check for each model that has devices. handleModels decodes the text, takes the
 * settings through SettingsOf, then merges tags, fills CameraMap under camLock and hands the
 * checks to the scheduler. ToYaml writes such settings out as YAML, and MaskPasswords hides
 * passwords inside a JSON text; both stand apart from that path.
 */
#include "services/camera_driver.h"
#include "engine/util/text.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

namespace services {

namespace {

GB28181Config SettingsOf(const models::ModelSettings& s) {
  GB28181Config c;
  c.realm = s.realm.empty() ? "3402000000" : s.realm;
  c.sipip = s.sipip.empty() ? "127.0.0.1" : s.sipip;
  c.mediaip = c.sipip;
  c.password = std::string(engine::util::TrimSpace(s.sippassword));
  c.serial = s.serial.empty() ? "34020000002000000001" : s.serial;
  // The SIP side is always written as UDP: the server listens on both transports anyway.
  c.port.sip = fmt::format("udp:{}", s.sipport == 0 ? 5060 : s.sipport);
  c.port.media = fmt::format("{}:{}", s.medianetwork.empty() ? "tcp" : s.medianetwork,
                             s.mediaport == 0 ? 58200 : s.mediaport);
  return c;
}

bool IsPasswordKey(std::string_view k) {
  return engine::util::ToLower(k) == "sippassword";
}

void Mask(Json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      // The key matches in any letter case, and its whole value is replaced whatever its type, so
      // there is nothing left below it to visit.
      if (IsPasswordKey(it.key())) it.value() = "******";
      else Mask(it.value());
    }
  } else if (v.is_array()) {
    for (auto& e : v) Mask(e);
  }
}

// Text a YAML reader would take for a number, a flag or null is written quoted, so that it reads
// back as the same text ("34020000002000000001" stays an id, not a number).
bool LooksPlain(const std::string& v) {
  static const char* kWords[] = {"true", "false", "yes", "no", "on", "off", "null", "~", "y", "n"};
  const std::string l = engine::util::ToLower(v);
  for (const char* w : kWords) {
    if (l == w) return false;
  }
  if (v.empty()) return false;
  char* end = nullptr;
  std::strtod(v.c_str(), &end);
  return end != v.c_str() + v.size();
}

void Scalar(YAML::Emitter& out, const char* key, const std::string& v) {
  out << YAML::Key << key << YAML::Value;
  if (LooksPlain(v)) out << v;
  else out << YAML::DoubleQuoted << v;
}

}  // namespace

std::string GB28181Config::ToYaml() const {
  YAML::Emitter out;
  out << YAML::BeginMap;
  if (!realm.empty()) Scalar(out, "realm", realm);
  if (!sipip.empty()) Scalar(out, "sipip", sipip);
  if (!mediaip.empty()) Scalar(out, "mediaip", mediaip);
  if (!password.empty()) Scalar(out, "password", password);
  // Serial and port are written even when empty, unlike the four keys above, which are left out.
  Scalar(out, "serial", serial);
  out << YAML::Key << "port" << YAML::Value << YAML::BeginMap;
  Scalar(out, "sip", port.sip);
  Scalar(out, "media", port.media);
  out << YAML::EndMap << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

std::string MaskPasswords(const std::string& config) {
  Json v = Json::parse(config, nullptr, false);
  if (v.is_discarded()) return config;
  Mask(v);
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Merges by tag id with the device's values winning: the model adds tags the device lacks and
// fills only the four fields below where they are null. The result is ordered by id, and of two
// device tags with the same id the later one stays.
std::vector<models::Tag> tagsMerge(const std::vector<models::Tag>& modelTags,
                                   const std::vector<models::Tag>& deviceTags) {
  std::map<std::string, models::Tag> byId;
  for (const auto& t : deviceTags) byId[t.id] = t;
  for (const auto& m : modelTags) {
    auto it = byId.find(m.id);
    if (it == byId.end()) {
      byId[m.id] = m;
      continue;
    }
    auto& d = it->second;
    if (d.fixed.is_null()) d.fixed = m.fixed;
    if (d.mod.is_null()) d.mod = m.mod;
    if (d.tagValue.is_null()) d.tagValue = m.tagValue;
    if (d.range.is_null()) d.range = m.range;
  }
  std::vector<models::Tag> out;
  out.reserve(byId.size());
  for (auto& [id, t] : byId) out.push_back(std::move(t));
  return out;
}

std::pair<std::optional<GB28181Config>, Error> CameraDriver::handleModels(App& app, const std::string& config) {
  auto& log = app.GetLogger();
  auto decoded = models::DecodeModels(config);
  if (!decoded) {
    log.Info("解析models配置错误:" + decoded.error().text());
    return {std::nullopt, decoded.error()};
  }
  const auto& list = *decoded;
  std::optional<GB28181Config> rec;
  for (const auto& m : list) {
    // With several enabled models the last one in the list supplies the settings.
    if (m.device.settings.enableconfig) rec = SettingsOf(m.device.settings);
  }
  // Leaving here keeps CameraMap and the scheduler untouched when no model is enabled. Past this
  // point, models that are not enabled still have their devices loaded.
  if (!rec) return {std::nullopt, Error("未找到服务器配置")};

  for (const auto& m : list) {
    if (!m.devices) continue;
    std::map<std::string, std::string> checkMap;
    for (auto d : *m.devices) {
      d.device.tags = tagsMerge(m.device.tags, d.device.tags);
      // Must come before the move below, which empties d; the value pairs both ids as
      // "sipId:sipChannel".
      checkMap[d.id] = d.device.settings.sipId + ":" + d.device.settings.sipChannel;
      std::unique_lock lk(camLock);
      CameraMap[d.id] = std::move(d);
    }
    double interval = m.device.settings.interval;
    if (interval == 0) interval = 5;
    log.Info(fmt::format("模型配置读取间隔为{:f}分\n", interval));
    // The whole-number part: 0.5 becomes 5, 2.9 becomes 2; a negative one is refused below.
    auto whole = static_cast<int64_t>(std::trunc(std::clamp(interval, -1e15, 1e15)));
    // Any fraction between -1 and 1 truncates to zero, so -0.5 also gives 5 minutes, while -2
    // reaches EveryMinutes and its refusal is only logged.
    if (whole == 0) whole = 5;
    log.Info(fmt::format("读取间隔为{}分\n", whole));
    // The job outlives this loop, so it holds its own copies of the name and the id map.
    auto err = C ? C->EveryMinutes(static_cast<double>(whole), "checkCamStateOfModel " + m.name,
                                   [this, name = m.name, checkMap] { return checkCamStateOfModel(name, checkMap); })
                 : Error("scheduler not started");
    if (err) log.Error(fmt::format("模型{} 定时任务启动失败:{}", m.name, err.text()));
  }
  log.Info(fmt::format("摄像头总数:{}", CameraCount()));
  return {rec, Error()};
}

}  // namespace services
