#pragma once
// The key check of publishers and subscribers: the request carries an expiry (Unix seconds in
// hexadecimal) and a secret, the MD5 of key + stream path + expiry as 32 hexadecimal digits.
#include "engine/log/log.h"
#include "engine/util/error.h"

#include <chrono>
#include <string_view>

namespace engine {

// No error when secret matches; the failure is reported on logger at error level.
util::Error CheckAuthKey(std::string_view key, std::string_view streamPath, std::string_view secret,
                         std::string_view expire, const log::Logger& logger,
                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace engine
