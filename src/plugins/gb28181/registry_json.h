#pragma once
// The JSON forms of devices and channels: the HTTP API's device list and the device list file.
// Member order, time texts and the \u003c-style escapes are fixed by the API's consumers.
#include "plugins/gb28181/device.h"

#include "engine/util/error.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace plugins::gb28181 {

// Compact JSON of one channel (19 members, sorted by name).
std::string MarshalJSON(const Channel& c);
// Compact JSON of one device: "Channels" (sorted by ID, null when none) and the device members.
std::string MarshalJSON(const Device& d);
// A JSON array of devices; indent > 0 writes one member per line with that many spaces per level.
std::string DevicesJSON(const std::vector<std::shared_ptr<Device>>& devices, int indent = -1);

// A device as read back from the device list file (channels are not read).
struct StoredDevice {
  std::string ID;
  int64_t SN = 0;
  DeviceFields fields;
};
engine::util::Result<std::vector<StoredDevice>> ParseDevicesJSON(std::string_view text);

}  // namespace plugins::gb28181
