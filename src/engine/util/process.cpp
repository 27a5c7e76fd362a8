/*
 * Gives a process its start and stop plumbing. At start, standard error is moved onto a log file
 * on disk, and a non-empty log from the previous run is kept under a timestamped name. At the end,
 * a coroutine races the termination signals against a stop context and calls the callback only if
 * a signal wins. The remaining helpers stand alone: one opens private files, the other splits
 * listener texts.
 */
#include "engine/util/process.h"
#include "engine/util/task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace engine::util {

int OpenOwnerOnly(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The mode given to open counts only when the file is created, so an existing file needs this
  // second step.
  if (fd >= 0 && ::fchmod(fd, 0600) != 0) {
    // close may overwrite errno, and the caller must see the fchmod failure.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

void InitFatalLog() {
  namespace fs = std::filesystem;
  const char* env = std::getenv("VEXA_FATAL_LOG");
  fs::path dir = env && *env ? fs::path(env) : fs::path("./fatal");
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::path latest = dir / "latest.log";
  struct stat st {};
  if (stat(latest.c_str(), &st) == 0 && st.st_size > 0) {
    std::tm tm{};
    localtime_r(&st.st_mtime, &tm);
    char name[64];
    std::strftime(name, sizeof name, "%Y-%m-%d %H:%M:%S.log", &tm);
    fs::rename(latest, dir / name, ec);
  }
  int fd = open(latest.c_str(), O_RDWR | O_APPEND | O_CREAT, 0666);
  if (fd < 0) {
    std::printf("服务启动出错 打开异常日志文件失败 %s\n", std::strerror(errno));
    return;
  }
  if (dup2(fd, STDERR_FILENO) < 0) {
    std::printf("Failed to redirect stderr to file: %s\n", std::strerror(errno));
    std::exit(1);
  }
  // Descriptor 2 now refers to the same open file, so the log stays open.
  close(fd);
}

namespace {
asio::awaitable<void> AwaitTerm(std::function<void()> cancel, Context stop) {
  using namespace asio::experimental::awaitable_operators;
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  // as_tuple turns a cancelled signal wait into an error code instead of an exception; index 0
  // means the signal side finished first.
  auto r = co_await (signals.async_wait(asio::as_tuple(asio::use_awaitable)) || stop.Wait());
  if (r.index() == 0 && !std::get<0>(std::get<0>(r))) cancel();
}
}  // namespace

asio::awaitable<void> WaitTerm(std::function<void()> cancel, Context stop) {
  auto wait = Serially(AwaitTerm(std::move(cancel), std::move(stop)));
  co_await std::move(wait);
}

Listener Conf2Listener(std::string_view text) {
  Listener l;
  // Splitting at the last colon keeps earlier ones in the host: "::1:80" gives "::1" and 80.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    l.host = std::string(text);
    return l;
  }
  l.host = std::string(text.substr(0, colon));
  std::string_view ports = text.substr(colon + 1);
  auto num = [](std::string_view s, unsigned& out) {
    // The whole text must be digits, so "80x" fails, and the range check precedes the narrowing to
    // uint16_t.
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size() && out <= 65535;
  };
  unsigned a = 0, b = 0;
  auto dash = ports.find('-');
  if (dash == std::string_view::npos) {
    // "9000-9010" yields {9000, 9010}; "9000-9000" yields no ports because low must be below high.
    if (num(ports, a)) l.ports = {uint16_t(a)};
  } else if (num(ports.substr(0, dash), a) && num(ports.substr(dash + 1), b) && a < b) {
    l.ports = {uint16_t(a), uint16_t(b)};
  }
  return l;
}

}  // namespace engine::util
