#pragma once
// Ports for the servers tests start on 127.0.0.1.
#include <chrono>
#include <cstdint>

namespace testsupport {

// A socket of type (SOCK_STREAM, SOCK_DGRAM) bound to 127.0.0.1:port (0: any free one), or -1
// with errno kept, so that a caller can tell "in use" from other failures.
int BindLoopback(int type, uint16_t port = 0);
// The local port a socket is bound to.
uint16_t PortOf(int fd);

// A port free for both TCP and UDP on 127.0.0.1 at the time of the call: many servers here
// (SIP, media) take the same number on both.
uint16_t FreePort();
// A port free for UDP on 127.0.0.1 at the time of the call.
uint16_t FreeUdpPort();
// True once something holds port (TCP or UDP) on 127.0.0.1, within the deadline.
bool WaitBound(uint16_t port, bool tcp, std::chrono::milliseconds deadline);

}  // namespace testsupport
