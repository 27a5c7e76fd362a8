#pragma once
// Text forms of Value: YAML (files, API) and JSON (API bodies and replies).
#include "engine/config/value.h"

namespace engine::config {

// Plain scalars resolve to null, booleans, numbers or text; quoted scalars stay text. An empty
// document gives null.
util::Result<Value> ParseYaml(std::string_view text);
// Block style, map keys sorted; text that would read back as another kind is quoted.
std::string ToYaml(const Value& v);

util::Result<Value> ParseJson(std::string_view text);
// Durations as their text ("10s"), regexps as their source.
std::string ToJson(const Value& v);

}  // namespace engine::config
