#pragma once
#include <string>
#include <string_view>

namespace plugins::gb28181::utils {

// 32 lower-case hexadecimal digits of the MD5 of text (RFC 2617 digests).
std::string getDigest(std::string_view text);

}  // namespace plugins::gb28181::utils
