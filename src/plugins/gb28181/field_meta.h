#pragma once
// The metadata a settings record gives for each of its fields: default value text, description
// and allowed values. The engine's configuration tree reads records through their visit().
#include <string_view>

namespace plugins::gb28181 {

struct FieldMeta {
  std::string_view def = {};    // default value as text ("3600s", "true", "udp:5060")
  std::string_view desc = {};   // description shown to operators
  std::string_view enums = {};  // allowed values "value:label,value:label", or empty
};

}  // namespace plugins::gb28181
