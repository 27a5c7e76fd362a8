#pragma once
// Value <-> nlohmann JSON, for .cpp files that build replies (keeps nlohmann out of codec.h).
#include "engine/config/value.h"

#include <nlohmann/json.hpp>

namespace engine::config {

nlohmann::ordered_json ToJsonValue(const Value& v);
Value FromJsonValue(const nlohmann::ordered_json& j);

}  // namespace engine::config
