#include "plugins/gb28181/device.h"

#include <algorithm>

namespace plugins::gb28181 {

Device::Device(std::string id, GB28181Plugin* plugin, engine::log::Logger logger)
    : ID(std::move(id)), plugin_(plugin), logger_(std::move(logger)) {}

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

bool Device::TryStartSync(Time now, std::chrono::nanoseconds gap) {
  std::lock_guard lk(mu_);
  if (now - last_sync_ <= gap) return false;
  last_sync_ = now;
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
