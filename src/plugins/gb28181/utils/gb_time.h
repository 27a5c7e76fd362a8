#pragma once
// Time texts of the GB signalling: the zone-less local form of Date headers and record queries,
// and the RFC 3339 form of the registry's JSON (a time never set is the zero time).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace plugins::gb28181::utils {

using Time = std::chrono::system_clock::time_point;

// Local time as "2006-01-02T15:04:05".
std::string FormatGBTime(Time t);

// RFC 3339 in local time with up to nine fraction digits (trailing zeros dropped) and the zone
// offset ("Z" when it is zero); Time{} (never set) is "0001-01-01T00:00:00Z".
std::string FormatRFC3339Nano(Time t);

// Reads the form above (any offset, optional fraction); the zero time gives Time{}.
std::optional<Time> ParseRFC3339(std::string_view s);

}  // namespace plugins::gb28181::utils
