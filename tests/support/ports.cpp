#include "support/ports.h"

#include "support/wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace testsupport {

int BindLoopback(int type, uint16_t port) {
  int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int err = errno;  // the caller tells "in use" from other failures
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

uint16_t FreePort() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int u = BindLoopback(SOCK_DGRAM, 0);
    if (u < 0) continue;
    uint16_t port = PortOf(u);
    int t = BindLoopback(SOCK_STREAM, port);
    ::close(u);
    if (t >= 0) {
      ::close(t);
      return port;
    }
  }
  throw std::runtime_error("no port free for both TCP and UDP");
}

uint16_t FreeUdpPort() {
  int u = BindLoopback(SOCK_DGRAM, 0);
  if (u < 0) throw std::runtime_error("no free UDP port");
  uint16_t port = PortOf(u);
  ::close(u);
  return port;
}

bool WaitBound(uint16_t port, bool tcp, std::chrono::milliseconds deadline) {
  return WaitUntil(
      [&] {
        int fd = BindLoopback(tcp ? SOCK_STREAM : SOCK_DGRAM, port);
        if (fd < 0) return errno == EADDRINUSE;
        ::close(fd);
        return false;
      },
      deadline);
}

}  // namespace testsupport
