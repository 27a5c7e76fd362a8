#pragma once
#include <string>
#include <string_view>

namespace plugins::gb28181::utils {

// A double-quoted text with the escapes of Go's %q, as the error texts of this plugin show
// identifiers ("device \"a\" channel \"b\" not found").
std::string Quote(std::string_view s);

}  // namespace plugins::gb28181::utils
