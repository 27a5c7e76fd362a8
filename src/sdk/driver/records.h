#pragma once
// Records a driver exchanges with the SDK: platform commands, and the points, events and run logs
// it reports. JSON values keep their key order as built.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sdk::driver {

using Json = nlohmann::ordered_json;

struct Command {
  std::string nodeId;
  std::string serialNo;
  Json command;
};

struct BatchCommand {
  std::vector<std::string> nodeIds;
  std::string serialNo;
  Json command;
};

// Tag is any JSON that reads as a tag (id, name, tagValue, fixed, mod, range); null = absent.
// Value is any JSON value; null = absent.
struct Field {
  Json Tag;
  Json Value;
};

struct Point {
  std::string ID;
  std::vector<Field> Fields;
  int64_t UnixTime = 0;  // milliseconds since 1970; 0 = now
  std::optional<std::map<std::string, std::string>> FieldTypes;
};

struct Event {
  std::string ID;
  std::string EventID;
  int64_t UnixTime = 0;
  Json Data;
};

struct Log {
  std::string SerialNo;
  std::string Status;
  int64_t UnixTime = 0;
  std::string Desc;
};

}  // namespace sdk::driver
