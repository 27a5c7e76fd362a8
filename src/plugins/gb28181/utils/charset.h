#pragma once
// Character sets of device bodies: GB devices often send GBK, with or without saying so in the
// XML declaration. Everything is turned into UTF-8 before it is parsed.
#include "engine/util/error.h"

#include <string>
#include <string_view>

namespace plugins::gb28181::utils {

using engine::util::Error;
using engine::util::Result;

// Converts GBK text to UTF-8; invalid or truncated sequences are an error, never replaced.
Result<std::string> GbkToUtf8(std::string_view in);

// Converts text in the character set named by label (an encoding label as written in an XML
// declaration, e.g. "GB2312", "gbk", "UTF-8") to UTF-8. Unknown labels and malformed UTF-8 are
// an error; in other charsets each invalid or truncated byte becomes U+FFFD.
Result<std::string> ToUtf8(std::string_view label, std::string_view in);

// True when label names UTF-8 (or is empty).
bool IsUtf8Label(std::string_view label);

// True when in is well-formed UTF-8.
bool ValidUtf8(std::string_view in);

// The encoding label of a leading XML declaration, or empty.
std::string XmlEncodingLabel(std::string_view doc);

}  // namespace plugins::gb28181::utils
