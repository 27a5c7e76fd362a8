#pragma once
// Channel: one camera, recorder input or directory node of a device, as its catalog lists it.
// Owned by its device's channel map; fields are read by the API and the driver while the SIP
// handlers write them, so each is replaced whole under the channel's lock.
#include "plugins/gb28181/utils/gb_time.h"

#include "engine/log/log.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace plugins::gb28181 {

using utils::Time;

class Device;

// A catalog item; the element names of a catalog Item.
struct ChannelInfo {
  std::string DeviceID = {};  // the channel ID
  std::string ParentID = {};
  std::string Name = {};
  std::string Manufacturer = {};
  std::string Model = {};
  std::string Owner = {};
  std::string CivilCode = {};
  std::string Address = {};
  int Port = 0;
  int Parental = 0;
  int SafetyWay = 0;
  int RegisterWay = 0;
  int Secrecy = 0;
  std::string Status = {};  // "ON", "OFF", "NoParent" or whatever the device reports

  bool operator==(const ChannelInfo&) const = default;
};

// Live invite state of a channel.
enum ChannelState : int32_t { kStateIdle = 0, kStateInviting = 1, kStateLive = 2 };

class Channel {
 public:
  Channel(std::weak_ptr<Device> device, ChannelInfo info, engine::log::Logger logger);

  // The device whose catalog holds the channel; empty once that device is gone.
  std::shared_ptr<Device> GetDevice() const { return device_.lock(); }
  const std::string& ID() const { return id_; }
  const engine::log::Logger& Logger() const { return logger_; }

  // 0 no live invite, 1 inviting, 2 live; changed only by exchange and compare-and-swap.
  std::atomic<int32_t> State{kStateIdle};

  // At most one live invite retry waits per channel: true when the caller took the slot.
  bool TakeRetrySlot() { return !retry_pending_.exchange(true); }
  void ReleaseRetrySlot() { retry_pending_.store(false); }

  // The Call-ID of the channel's live dialog. Ending a dialog resets State only when it is
  // still the live one, so a late BYE of an old call leaves a newer invite alone.
  void SetLiveCall(std::string call_id);
  bool EndLiveCall(const std::string& call_id);

  ChannelInfo Info() const;
  // Replaces the catalog fields as a whole (state, stream path and position stay).
  void SetInfo(ChannelInfo info);
  std::string Status() const;
  void SetStatus(std::string status);

  std::string LiveSubSP() const;
  void SetLiveSubSP(std::string path);

  struct Position {
    Time GpsTime;
    std::string Longitude;
    std::string Latitude;
  };
  Position GetPosition() const;
  void SetPosition(Position p);

 private:
  std::weak_ptr<Device> device_;
  const std::string id_;
  engine::log::Logger logger_;
  mutable std::mutex mu_;
  ChannelInfo info_;
  std::string live_sub_sp_ = {};
  std::string live_call_ = {};
  std::atomic<bool> retry_pending_{false};
  Position pos_;
};

}  // namespace plugins::gb28181
