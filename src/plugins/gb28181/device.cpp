/*
 * Keeps a device's changing fields and sync times behind one mutex and hands out copies, so
 * readers keep working on a consistent snapshot after the lock is released. Work meant to run in
 * order goes through the executor from Serial.
 */
#include "plugins/gb28181/device.h"

#include "plugins/gb28181/gb28181_plugin.h"

#include <algorithm>

namespace plugins::gb28181 {

Device::Device(std::string id, GB28181Plugin* plugin, engine::log::Logger logger)
    : ID(std::move(id)), plugin_(plugin), logger_(std::move(logger)), ctx_(plugin_->Ctx().Child()) {
  // Without an executor there is no strand, and Serial then returns the plugin's executor as it
  // is.
  if (plugin_->Executor()) strand_.emplace(plugin_->Executor());
}

boost::asio::any_io_executor Device::Serial() const {
  if (strand_) return *strand_;
  return plugin_->Executor();
}

DeviceFields Device::Get() const {
  std::lock_guard lk(mu_);
  return f_;
}

std::string Device::Status() const {
  std::lock_guard lk(mu_);
  return f_.Status;
}

void Device::SetStatus(std::string_view status) {
  std::lock_guard lk(mu_);
  f_.Status = std::string(status);
}

bool Device::TryStartSync(Time now, engine::util::Clock::time_point mono, std::chrono::nanoseconds gap) {
  std::lock_guard lk(mu_);
  // A call exactly gap after the last sync is still refused, and a refused call leaves both times
  // unchanged.
  if (last_sync_mono_ && mono - *last_sync_mono_ <= gap) return false;
  last_sync_ = now;
  last_sync_mono_ = mono;
  return true;
}

Time Device::LastSyncTime() const {
  std::lock_guard lk(mu_);
  return last_sync_;
}

std::vector<std::shared_ptr<Channel>> Device::GetChannels() const {
  std::vector<std::shared_ptr<Channel>> out;
  channelMap.Range([&](const std::string&, const std::shared_ptr<Channel>& c) {
    out.push_back(c);
    return true;
  });
  return out;
}

}  // namespace plugins::gb28181
