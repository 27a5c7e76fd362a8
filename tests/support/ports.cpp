#include "support/ports.h"

#include "support/wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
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

namespace {
// Ports handed out come from below the kernel's ephemeral range (32768-60999 by default): a port
// taken from it could meanwhile become the local port of some outgoing connection, or the port
// a server binding port 0 gets, and the server meant for it would then fail to listen. Each is
// reserved for this process by a lock file, so that tests running in parallel never get the same
// one; the lock ends with the process.
constexpr uint16_t kFirstPort = 20000, kPorts = 12000;

bool Reserve(uint16_t port) {
  static std::mutex mu;
  static std::set<uint16_t> mine;
  std::lock_guard lk(mu);
  if (mine.count(port)) return false;
  const std::string dir = (std::filesystem::temp_directory_path() / "cd-test-ports").string();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  int fd = ::open((dir + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;  // no lock to be had: the bind checks alone decide
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  mine.insert(port);  // the descriptor stays open: the lock lasts as long as this process
  return true;
}

uint16_t Pick(bool tcp_too) {
  static std::mt19937 rng(std::random_device{}() ^ uint32_t(::getpid()));
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const uint16_t port = uint16_t(kFirstPort + rng() % kPorts);
    if (!Reserve(port)) continue;
    int u = BindLoopback(SOCK_DGRAM, port);
    if (u < 0) continue;
    ::close(u);
    if (tcp_too) {
      int t = BindLoopback(SOCK_STREAM, port);
      if (t < 0) continue;
      ::close(t);
    }
    return port;
  }
  throw std::runtime_error("no free port");
}
}  // namespace

uint16_t FreePort() { return Pick(true); }

uint16_t FreeUdpPort() { return Pick(false); }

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
