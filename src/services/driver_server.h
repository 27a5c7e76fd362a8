#pragma once
// DriverServer: the driver's own HTTP service for the platform's front end, under /mediaServer:
// ping, a summary pushed over a WebSocket every 5 s, streams, GB28181 pass-throughs, and the
// WebSocket/HTTP-FLV view route handed to the FLV plugin. Handlers run on the server's tasks.
#include "engine/http/router.h"
#include "engine/util/error.h"
#include "services/camera_backend.h"

#include <memory>
#include <optional>
#include <string>

namespace services {

class CameraDriver;
using engine::util::Error;

class DriverServer {
 public:
  DriverServer(std::unique_ptr<engine::http::Router> app, CameraDriver* driver)
      : app(std::move(app)), cameraDriver(driver) {}

  // Registers the routes; "app == nil" without a router.
  Error Router();
  engine::http::Handler Handler() const;

  // Applies settings (YAML; "null" changes nothing) to a plugin's modified settings and arms its
  // delayed save. No value at all: "config is nil". An empty name means the engine's settings.
  Error ModifyConfig(std::string_view plugin, std::optional<std::string> yaml);

  using Ctx = engine::http::Request;
  using W = engine::http::ResponseWriter;
  boost::asio::awaitable<void> Ping(W& w, Ctx& r);
  boost::asio::awaitable<void> State(W& w, Ctx& r);
  boost::asio::awaitable<void> Streams(W& w, Ctx& r);
  boost::asio::awaitable<void> StreamInfo(W& w, Ctx& r);
  boost::asio::awaitable<void> GB28181List(W& w, Ctx& r);
  boost::asio::awaitable<void> GB28181Records(W& w, Ctx& r);
  boost::asio::awaitable<void> GB28181Invite(W& w, Ctx& r);
  boost::asio::awaitable<void> GB28181Bye(W& w, Ctx& r);
  boost::asio::awaitable<void> Ws(W& w, Ctx& r);

 private:
  std::unique_ptr<engine::http::Router> app;
  CameraDriver* cameraDriver;
};

// Device and channel counts of the summary: online devices are "ONLINE" or "ALARMED", online
// channels "ON" (or "NoParent" under an online device); statuses compare in upper case.
struct DeviceCounts {
  int DeviceSum = 0;
  int OnlineDeviceSum = 0;
  int ChannelSum = 0;
  int OnlineChannelSum = 0;
};
DeviceCounts CountDevices(const std::vector<DeviceView>& devices);

}  // namespace services
