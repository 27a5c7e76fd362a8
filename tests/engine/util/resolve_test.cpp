// Name look-ups with a deadline, against a name server that never answers: a child process gets
// a mount namespace of its own whose resolv.conf points at a socket that swallows queries.
#include "engine/util/resolve.h"
#include "engine/util/task.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>

using namespace std::chrono_literals;
namespace util = engine::util;

namespace {

constexpr int kCannot = 77;

// 0 when the look-up ended with timed_out well before the resolver's own 5 s timeout.
int LookUpAgainstASilentServer() {
  if (unshare(CLONE_NEWNS) != 0) return kCannot;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kCannot;
  char path[] = "/tmp/resolv-test-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return kCannot;
  const std::string conf = "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n";
  const bool written = write(fd, conf.data(), conf.size()) == ssize_t(conf.size());
  close(fd);
  const bool mounted = written && mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  unlink(path);
  if (!mounted) return kCannot;
  int silent = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (silent < 0 || bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return kCannot;

  // On a pool, as the callers run: the unanswered look-up keeps a context busy after the wait.
  util::Runtime rt(1);
  rt.Start();
  std::promise<util::Resolved> done;
  const auto t0 = std::chrono::steady_clock::now();
  util::SpawnDetached(rt.executor(), [](std::promise<util::Resolved>& p) -> boost::asio::awaitable<void> {
    p.set_value(co_await util::ResolveWithin("camera.test", "80", 300ms));
  }(done));
  auto r = done.get_future().get();
  const auto took = std::chrono::steady_clock::now() - t0;
  // The pool would join the resolver's thread, still blocked: leave without unwinding.
  _exit(r.first != boost::asio::error::timed_out ? 1 : took < 4s ? 0 : 2);
}

}  // namespace

TEST(ResolveTest, SilentNameServerEndsTheWaitAtTheDeadline) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(LookUpAgainstASilentServer());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kCannot) GTEST_SKIP() << "no private mount namespace or port 53 here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not timed_out, 2: waited for the resolver";
}

TEST(ResolveTest, LoopbackNameResolves) {
  util::Resolved r;
  util::RunSync([](util::Resolved& out) -> boost::asio::awaitable<void> {
    out = co_await util::ResolveWithin("127.0.0.1", "80", 5s);
  }(r));
  ASSERT_FALSE(r.first) << r.first.message();
  ASSERT_FALSE(r.second.empty());
  EXPECT_EQ(r.second.begin()->endpoint().port(), 80);
}
