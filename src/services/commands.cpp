/*
 * Turns platform commands into PTZ command texts and sends them to the camera's channel. Run looks
 * up the camera, fills the ops with the command's parameters, finds each op's action in a fixed
 * table and builds or copies its text. SendControl passes the text to the backend. The ops run in
 * order and the first failure ends the command, with earlier ops already sent. The speed set by
 * one command is kept in cameraSpeed for later movements.
 */
#include "services/camera_driver.h"

#include "engine/log/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace services {

namespace {

// The last byte is the checksum of the others: A5 + 0F + 01 = B5.
constexpr const char* kStop = "A50F0100000000B5";

// A decimal integer as text (an optional sign, then digits only), or a number cut to its whole
// part; none for anything else.
std::optional<int64_t> WholeOf(const Json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    std::string_view t = s;
    // from_chars accepts a minus sign but no plus sign, so the plus is dropped first.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    int64_t out = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    // The number must fill the whole text: "5" is read, while "5x", an empty text and a value
    // beyond 64 bits give none.
    if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return out;
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX));
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    // Clamped before the cast, because casting a double outside the int64_t range is undefined.
    // The fraction is cut towards zero: 2.9 gives 2 and -2.9 gives -2.
    return static_cast<int64_t>(std::trunc(std::clamp(d, -9.2e18, 9.2e18)));
  }
  return std::nullopt;
}

std::string Hex(const std::vector<uint8_t>& b) {
  std::string out;
  for (uint8_t x : b) out += fmt::format("{:02x}", x);
  return out;
}

// Appends the sum of the seven bytes modulo 256. For cameraUp at speed 3 the bytes are A5 0F 01 08
// 4B 4B 00, their sum is 339, and 339 - 256 = 83 adds 53, giving "a50f01084b4b0053".
Result<std::string> WithChecksum(std::vector<uint8_t> b) {
  if (b.size() != 7) return Error("计算校验值失败");
  unsigned sum = 0;
  for (uint8_t x : b) sum += x;
  b.push_back(static_cast<uint8_t>(sum % 256));
  return Hex(b);
}

// The kind decides which fields count: kMove uses code, kFixedMove and kStop send fixed as it
// stands, kPreset uses preset, and kSpeed sets the stored speed. The diagonal codes combine two
// directions: up 0x08 and left 0x02 give 0x0A.
struct Action {
  const char* name;
  uint8_t code;
  enum Kind { kMove, kFixedMove, kStop, kPreset, kSpeed } kind;
  const char* fixed = nullptr;
  const char* preset = nullptr;  // "set", "del" or "" for call
};

// GB/T 28181 annex A.3 instruction codes.
constexpr Action kActions[] = {
    {"cameraUp", 0x08, Action::kMove},
    {"cameraDown", 0x04, Action::kMove},
    {"cameraLeft", 0x02, Action::kMove},
    {"cameraRight", 0x01, Action::kMove},
    {"cameraLeftUp", 0x0A, Action::kMove},
    {"cameraLeftDown", 0x06, Action::kMove},
    {"cameraRightUp", 0x09, Action::kMove},
    {"cameraRightDown", 0x05, Action::kMove},
    {"cameraZoomIn", 0x10, Action::kFixedMove, "A50F011000005015"},
    {"cameraZoomOut", 0x20, Action::kFixedMove, "A50F012000005025"},
    {"cameraStop", 0x00, Action::kStop, kStop},
    {"cameraPreset", 0x82, Action::kPreset, nullptr, ""},
    {"setCameraPreset", 0x81, Action::kPreset, nullptr, "set"},
    {"delCameraPreset", 0x83, Action::kPreset, nullptr, "del"},
    {"cameraSpeed", 0x00, Action::kSpeed},
};

const Action* FindAction(std::string_view name) {
  for (const auto& a : kActions) {
    if (name == a.name) return &a;
  }
  return nullptr;
}

}  // namespace

Result<std::string> buildPtzCmd(const models::Op& op, const uint8_t (&first)[4], int speed_default) {
  int64_t speed = speed_default;
  // Text that is no whole number means speed 3. A value that is neither text nor number leaves
  // speed_default in place.
  if (op.Value.is_string()) speed = WholeOf(op.Value).value_or(3);
  else if (op.Value.is_number()) speed = WholeOf(op.Value).value_or(3);
  if (speed <= 0) speed = 3;
  if (speed > 10) speed = 10;
  // The limits above keep this within one byte: a speed of 12 becomes 10 and then 250, or 0xFA.
  auto s = static_cast<uint8_t>(speed * 25);
  return WithChecksum({first[0], first[1], first[2], first[3], s, s, 0x00});
}

Result<std::string> buildPresetCmd(std::string_view kind, const Json& value) {
  uint8_t code = kind == "set" ? 0x81 : kind == "del" ? 0x83 : 0x82;
  auto n = WholeOf(value);
  if (!n) return Error("预置位类型错误");
  // Only the low byte of the preset number is sent. Calling preset 5 gives A5 0F 01 82 00 05 00
  // with checksum 3C.
  return WithChecksum({0xA5, 0x0F, 0x01, code, 0x00, static_cast<uint8_t>(*n & 0xFF), 0x00});
}

asio::awaitable<Error> CameraDriver::SendControl(std::string sipId, std::string channel, std::string cmd) {
  auto status = co_await backend_->Control(std::move(sipId), std::move(channel), std::move(cmd));
  // Only an unregistered channel is an error. Any SIP status, 408 included, is just logged and
  // counts as sent.
  if (!status) co_return Error("未找到设备,请检查设备是否已连接到平台");
  engine::log::LocaleLogger().Named("GB28181").Debug(fmt::format("control:{}", *status));
  co_return Error();
}

asio::awaitable<engine::util::Result<Json>> CameraDriver::Run(App& app, sdk::driver::Command cmd) {
  auto& log = app.GetLogger();
  auto cam = Camera(cmd.nodeId);
  if (!cam) co_return Error("平台中未找到该设备");
  log.Debug("run deviceID:" + cmd.nodeId);
  std::string text = cmd.command.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto rc = models::DecodeRunCMD(cmd.command);
  if (!rc) co_return Error("平台中未找到该设备");
  log.Debug("run command:" + text);

  // Works on a copy, where a parameter named by op.param replaces the op's own value; an op
  // without a match keeps the value it came with.
  auto ops = rc->ops;
  if (rc->params) {
    for (auto& op : ops) {
      auto it = rc->params->find(op.param);
      if (it != rc->params->end()) op.Value = it->second;
    }
  }
  // These refer to Run's own copy of the camera, so they survive the awaits below even if
  // CameraMap is cleared meanwhile.
  const auto& sipId = cam->device.settings.sipId;
  const auto& channel = cam->device.settings.sipChannel;
  bool followStop = false;
  for (const auto& op : ops) {
    const Action* a = FindAction(op.action);
    if (!a) {
      Print("未知指令");
      co_return Error("未知指令");
    }
    std::string ptz;
    switch (a->kind) {
      case Action::kMove: {
        uint8_t first[4] = {0xA5, 0x0F, 0x01, a->code};
        auto r = buildPtzCmd(op, first, cameraSpeed.load());
        if (!r) co_return r.error();
        ptz = *r;
        followStop = !op.continue_;
        break;
      }
      case Action::kFixedMove:
        ptz = a->fixed;
        followStop = !op.continue_;
        break;
      case Action::kStop:
        ptz = a->fixed;
        break;
      case Action::kPreset: {
        auto r = buildPresetCmd(a->preset, op.Value);
        if (!r) co_return Error("计算校验值失败");
        ptz = *r;
        break;
      }
      case Action::kSpeed: {
        // Stored as given: the 1 to 10 limit applies when a movement uses it.
        int64_t v = WholeOf(op.Value).value_or(3);
        cameraSpeed = static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
        break;
      }
    }
    if (auto err = co_await SendControl(sipId, channel, ptz)) co_return err;
    if (followStop) {
      // Lets the camera move for half a second before the stop command. If the driver object ends
      // during the wait, the command fails without sending the stop.
      if (!co_await life_.Sleep(std::chrono::milliseconds(500))) co_return Error("driver stopped");
      // A stop that cannot be sent is printed but does not fail the command.
      if (auto err = co_await SendControl(sipId, channel, kStop)) Print(err.text());
    }
  }
  co_return Json("");
}

}  // namespace services
