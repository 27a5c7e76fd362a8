#pragma once
// What the driver reads from and asks of the media server's GB28181 plugin, behind one seam so
// that the driver's rules can be tested on a registry made by hand.
#include "engine/util/error.h"

#include <boost/asio/awaitable.hpp>

#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace services {

namespace asio = boost::asio;
using engine::util::Error;
using engine::util::Result;

struct ChannelView {
  std::string id;
  std::string status;
};

struct DeviceView {
  std::string id;
  std::string status;
  // When the device's last keep-alive arrived (wall clock, as the registry keeps it).
  std::chrono::system_clock::time_point lastKeepalive{};
  std::vector<ChannelView> channels;
};

class CameraBackend {
 public:
  virtual ~CameraBackend() = default;
  // Every registered device with its channels, in the registry's order.
  virtual std::vector<DeviceView> Devices() = 0;
  // Asks every registered device for its catalog; answers arrive later.
  virtual asio::awaitable<void> CatalogAll() = 0;
  // Sends a PTZ command to a channel: the device's SIP status (408 when none came), or none when
  // the channel is not registered.
  virtual asio::awaitable<std::optional<int>> Control(std::string device_id, std::string channel_id,
                                                      std::string cmd) = 0;
};

// The backend of the media server running in this process.
std::shared_ptr<CameraBackend> MediaServerBackend();

}  // namespace services
