#pragma once
// The driver's configuration records: camera models with their devices, tags and commands, as
// the platform sends them. Keys match without regard to case; an absent key leaves the field
// empty. Values the platform passes through untouched (tag conversions, op values) stay JSON.
#include "engine/util/error.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace models {

using Json = nlohmann::ordered_json;
using engine::util::Error;
using engine::util::Result;

struct Tag {
  std::string name;
  std::string id;
  Json tagValue;  // null: absent
  Json fixed;
  Json mod;
  Json range;
  Json Value;

  // The tag as the reporting side reads it.
  Json ToJson() const;
};

struct Op {
  std::string action;
  bool continue_ = false;  // "continue"
  double speed = 0;
  std::string param;
  Json Value;
};

struct Command {
  std::string id;
  std::string name;
  std::vector<Op> ops;
  std::optional<std::map<std::string, Json>> params;
};

struct ModelSettings {
  bool enableconfig = false;
  std::string serial;
  std::string realm;
  std::string sipip;
  int64_t sipport = 0;
  std::string sipnetwork;
  std::string sippassword;
  int64_t mediaport = 0;
  std::string medianetwork;
  int64_t listenaddr = 0;
  double interval = 0;
};

struct ModeInfo {
  std::vector<Tag> tags;
  std::vector<Command> commands;
  ModelSettings settings;
};

struct DeviceSettings {
  std::string sipId;
  std::string sipChannel;
};

struct DeviceConfig {
  std::vector<Tag> tags;
  std::vector<Command> commands;
  DeviceSettings settings;
};

struct Custom {
  std::optional<std::string> deviceState;
};

struct Device {
  std::string id;
  std::string uid;
  DeviceConfig device;
  Custom custom;
};

struct Model {
  std::string id;
  std::string name;
  std::string project;
  ModeInfo device;
  std::optional<std::vector<Device>> devices;  // none: the member was absent or null
};

// The command record of a "run" request.
struct RunCMD {
  std::string name;
  std::vector<Op> ops;
  std::optional<std::map<std::string, Json>> params;
};

// Decodes a JSON list of models; the error names the first value of the wrong type.
Result<std::vector<Model>> DecodeModels(std::string_view text);
Result<RunCMD> DecodeRunCMD(const Json& v);

}  // namespace models
