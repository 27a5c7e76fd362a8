#pragma once
// Device: a registered GB28181 device and its channels. Reached at once from the SIP handlers,
// the job loop, background synchronisations, the HTTP API and the driver, so every field but
// the ID is read and replaced whole under the device's lock; SN is atomic.
#include "plugins/gb28181/channel.h"
#include "plugins/gb28181/manscdp.h"
#include "plugins/gb28181/sip/message.h"

#include "engine/log/log.h"
#include "engine/util/context.h"
#include "engine/util/map.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plugins::gb28181 {

using engine::util::Result;

class GB28181Plugin;

// Device status texts.
inline constexpr std::string_view DeviceRegisterStatus = "REGISTER";
inline constexpr std::string_view DeviceRecoverStatus = "RECOVER";
inline constexpr std::string_view DeviceOnlineStatus = "ONLINE";
inline constexpr std::string_view DeviceOfflineStatus = "OFFLINE";
inline constexpr std::string_view DeviceAlarmedStatus = "ALARMED";

// The fields of a device that change; copied out and replaced under one lock.
struct DeviceFields {
  std::string Name;
  std::string Manufacturer;
  std::string Model;
  std::string Owner;
  Time RegisterTime;
  Time UpdateTime;
  // Monotonic time of UpdateTime: ages (offline, drop) are measured on it, so that setting the
  // wall clock neither takes every device offline nor stops offline detection.
  engine::util::Clock::time_point Heard{};
  Time LastKeepaliveAt;
  std::string Status;
  sip::Address Addr;  // no parameters; empty for a restored device not yet revived
  std::string SipIP;
  std::string MediaIP;
  std::string NetAddr;
  Time GpsTime;
  std::string Longitude;
  std::string Latitude;
  std::string SipNetwork;
  // The last accepted subscription.
  std::string SubscriberCallID;
  Time SubscriberTimeout;
};

class Device : public std::enable_shared_from_this<Device> {
 public:
  Device(std::string id, GB28181Plugin* plugin, engine::log::Logger logger);

  const std::string ID;

  DeviceFields Get() const;
  // Runs fn(fields&) under the lock; fn must be short and must not call back into the device.
  template <class F>
  auto Update(F&& fn) {
    std::lock_guard lk(mu_);
    return fn(f_);
  }
  std::string Status() const;
  void SetStatus(std::string_view status);

  // Sequence number of the requests sent to the device.
  int64_t SN() const { return sn_.load(); }
  int64_t NextSN() { return sn_.fetch_add(1) + 1; }
  void SetSN(int64_t v) { sn_.store(v); }

  // The catalog synchronisation's test-and-set: true (and the sync time set to now) when it
  // never ran or more than gap passed on the monotonic clock since the last one.
  bool TryStartSync(Time now, engine::util::Clock::time_point mono, std::chrono::nanoseconds gap);
  Time LastSyncTime() const;

  engine::util::Map<std::string, std::shared_ptr<Channel>> channelMap;
  std::vector<std::shared_ptr<Channel>> GetChannels() const;

  const engine::log::Logger& Logger() const { return logger_; }
  GB28181Plugin& Plugin() const { return *plugin_; }

  // Ends when the device leaves the registry (unregistered or timed out) or the plugin stops;
  // the device's background work (synchronisation) runs under it.
  const engine::util::Context& Ctx() const { return ctx_; }
  // Runs the device's MESSAGE and NOTIFY bodies one at a time in arrival order (an OFF then
  // an ON must not land reversed).
  boost::asio::any_io_executor Serial() const;
  void Dismiss() const { ctx_.Cancel(); }

  // Catalog bookkeeping.
  std::shared_ptr<Channel> addOrUpdateChannel(const ChannelInfo& info);
  void UpdateChannels(std::vector<ChannelInfo> items);
  void UpdateChannelStatus(const std::vector<notifyMessage>& items);
  void UpdateChannelPosition(const std::string& channel_id, const std::string& gps_time, const std::string& lng,
                             const std::string& lat);
  void channelOnline(const std::string& channel_id);
  void channelOffline(const std::string& channel_id);

  // Requests to the device. Status codes are the final answer's, 408 when none came.
  // A request to the device; sn, when given, receives the sequence number it took.
  sip::OutgoingRequest CreateRequest(std::string_view method, int64_t* sn = nullptr);
  boost::asio::awaitable<Result<sip::Response>> SipRequestForResponse(sip::OutgoingRequest req);
  boost::asio::awaitable<int> Catalog();
  boost::asio::awaitable<int> Subscribe();
  boost::asio::awaitable<void> QueryDeviceInfo(engine::util::Context ctx);
  boost::asio::awaitable<int> MobilePositionSubscribe(std::string id, std::chrono::nanoseconds expires,
                                                      std::chrono::nanoseconds interval);

 private:
  GB28181Plugin* plugin_;
  engine::log::Logger logger_;
  engine::util::Context ctx_;
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand_;
  mutable std::mutex mu_;
  DeviceFields f_;
  Time last_sync_;
  std::optional<engine::util::Clock::time_point> last_sync_mono_;
  std::atomic<int64_t> sn_{0};
};

}  // namespace plugins::gb28181
