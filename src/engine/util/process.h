#pragma once
// Process utilities: the crash log on standard error, the termination wait, listener texts.
#include "engine/util/context.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace engine::util {

// Redirects standard error into <dir>/latest.log (dir: VEXA_FATAL_LOG or "./fatal"); a
// non-empty previous latest.log is first renamed after its modification time.
void InitFatalLog();

// Opens path for writing (created or emptied) readable by the owner only, whatever the umask and
// whatever mode an existing file had; -1 with errno set on failure.
int OpenOwnerOnly(const std::string& path);

// Waits for SIGINT or SIGTERM, then calls cancel. Ends early (without calling it) when stop ends.
asio::awaitable<void> WaitTerm(std::function<void()> cancel, Context stop = Context::Background());

struct Listener {
  std::string host;
  std::vector<uint16_t> ports;  // one port, or low and high of a range
};
// "host:port" or "host:low-high" → host and ports; anything else gives the host and no ports.
Listener Conf2Listener(std::string_view text);

}  // namespace engine::util
