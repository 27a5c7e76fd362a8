#pragma once
// Go's duration syntax, shared by settings and API query parameters.
#include "engine/util/error.h"

#include <chrono>
#include <string_view>

namespace engine::util {

// "300ms", "-1.5h", "2h45m"; units ns, us, µs, ms, s, m, h; "0" alone is allowed.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace engine::util
