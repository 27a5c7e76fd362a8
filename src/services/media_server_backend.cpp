/*
 * Adapts the GB28181 plugin to the CameraBackend interface. Each call asks for the plugin's
 * runtime afresh and keeps no state between calls, so a plugin that is not running simply yields
 * an empty result. Devices copies the registry into views, CatalogAll starts background queries,
 * and Control waits for the channel's answer.
 */
#include "media_server/media_server.h"
#include "plugins/gb28181/gb28181_plugin.h"
#include "services/camera_backend.h"

#include <boost/asio/this_coro.hpp>

namespace services {

namespace {

namespace gb = plugins::gb28181;

class MediaServer final : public CameraBackend {
 public:
  std::vector<DeviceView> Devices() override {
    std::vector<DeviceView> out;
    auto plugin = media_server::GB28181().Runtime();
    if (!plugin) return out;
    plugin->Devices.Range([&](const std::string&, const std::shared_ptr<gb::Device>& d) {
      // Status and keepalive time come from this one Get result, so they belong together.
      auto f = d->Get();
      DeviceView v{d->ID, f.Status, f.LastKeepaliveAt, {}};
      for (auto& c : d->GetChannels()) v.channels.push_back({c->ID(), c->Status()});
      out.push_back(std::move(v));
      return true;
    });
    return out;
  }

  asio::awaitable<void> CatalogAll() override {
    auto plugin = media_server::GB28181().Runtime();
    if (!plugin) co_return;
    // Collects the devices first, so that queries are spawned only after the walk over the
    // registry has ended.
    std::vector<std::shared_ptr<gb::Device>> devices;
    plugin->Devices.Range([&](const std::string&, const std::shared_ptr<gb::Device>& d) {
      devices.push_back(d);
      return true;
    });
    // The queries run in the background: their answers update the registry on their own.
    for (auto& d : devices) plugin->Spawn(Query(d), "catalog " + d->ID);
  }

  asio::awaitable<std::optional<int>> Control(std::string device_id, std::string channel_id,
                                              std::string cmd) override {
    auto plugin = media_server::GB28181().Runtime();
    if (!plugin) co_return std::nullopt;
    auto ch = plugin->FindChannel(device_id, channel_id);
    // An empty result means no plugin or no such channel; a number is the status the command
    // returned.
    if (!ch) co_return std::nullopt;
    int status = co_await plugin->Control(*ch, std::move(cmd));
    co_return status;
  }

 private:
  // Taking the pointer by value keeps the device alive in the coroutine's frame until the catalog
  // query ends.
  static asio::awaitable<void> Query(std::shared_ptr<gb::Device> d) { co_await d->Catalog(); }
};

}  // namespace

std::shared_ptr<CameraBackend> MediaServerBackend() { return std::make_shared<MediaServer>(); }

}  // namespace services
