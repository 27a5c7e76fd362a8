#pragma once
// Ports for the servers tests start on 127.0.0.1.
#include <chrono>
#include <cstdint>

namespace testsupport {

// A port free for both TCP and UDP on 127.0.0.1 at the time of the call: many servers here
// (SIP, media) take the same number on both.
uint16_t FreePort();
// A port free for UDP on 127.0.0.1 at the time of the call.
uint16_t FreeUdpPort();
// True once something holds port (TCP or UDP) on 127.0.0.1, within the deadline.
bool WaitBound(uint16_t port, bool tcp, std::chrono::milliseconds deadline);

}  // namespace testsupport
