#pragma once
// The camera's side of MANSCDP (GB/T 28181 annex A): queries and controls it receives, and the
// bodies it sends. Sans-IO.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tools::camera {

// A Query or Control body from the server.
struct ServerCommand {
  std::string root;  // "Query", "Control", ...
  std::string CmdType;
  std::string SN;
  std::string DeviceID;
  std::string PTZCmd;
  std::string StartTime;
  std::string EndTime;
};

// nullopt when body is not well-formed XML.
std::optional<ServerCommand> ParseCommand(std::string_view body);

struct ChannelEntry {
  std::string id;
  std::string name;
};

std::string KeepaliveBody(int64_t sn, const std::string& device_id);
// The whole catalog in one response: SumNum and DeviceList Num are the channel count.
std::string CatalogBody(const std::string& sn, const std::string& device_id, const std::string& realm,
                        const std::vector<ChannelEntry>& channels);
std::string DeviceInfoBody(const std::string& sn, const std::string& device_id, size_t channels);
// A device without storage: no recordings in any range.
std::string RecordInfoBody(const std::string& sn, const std::string& channel_id);

}  // namespace tools::camera
