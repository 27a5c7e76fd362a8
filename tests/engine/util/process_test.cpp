/*
 * Checks process-level helpers: parsing listen addresses, turning a termination signal into a
 * callback, and sending stderr to a log file that is rotated at start. The signal case raises a
 * real SIGTERM in the test process, while the log case runs in a child process because it changes
 * the environment and stderr.
 */
#include "engine/util/duration.h"
#include "engine/util/process.h"
#include "engine/util/task.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>

using namespace engine::util;
using namespace std::chrono_literals;

TEST(ProcessTest, Conf2ListenerSplitsHostAndPorts) {
  // A range yields its two ends, not every port between them. A reversed range or an unreadable
  // port yields no ports at all, even if the first half was valid, but the host is still returned.
  struct Case {
    const char* in;
    const char* host;
    std::vector<uint16_t> ports;
  } cases[] = {{"0.0.0.0:58200", "0.0.0.0", {58200}},
               {":58200-58300", "", {58200, 58300}},
               {"127.0.0.1:9000-8000", "127.0.0.1", {}},
               {"host:x", "host", {}},
               {"host:1-x", "host", {}},
               {"nohost", "nohost", {}}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto l = Conf2Listener(c.in);
    EXPECT_EQ(l.host, c.host);
    EXPECT_EQ(l.ports, c.ports);
  }
}

TEST(ProcessTest, WaitTermCancelsOnTerminate) {
  RunSync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    bool cancelled = false;
    TaskGroup g;
    g.Spawn(ex, WaitTerm([&] { cancelled = true; }));
    // Let the waiter reach its signal wait (same single thread, so a few turns suffice).
    for (int i = 0; i < 3; ++i) co_await asio::post(ex, asio::use_awaitable);
    // SIGTERM ends the process by default, so the waiter must have its handler in place before
    // this line.
    std::raise(SIGTERM);
    EXPECT_TRUE(co_await g.Wait(5s));
    EXPECT_TRUE(cancelled);
    // With the stop context ended first, nothing is cancelled.
    auto stop = Context::Background().Child();
    bool other = false;
    // Here the waiter finishes because its stop context ends, and the group wait succeeds without
    // the callback having run.
    g.Spawn(ex, WaitTerm([&] { other = true; }, stop));
    stop.Cancel();
    EXPECT_TRUE(co_await g.Wait(5s));
    EXPECT_FALSE(other);
  }());
}

TEST(ProcessDeathTest, FatalLogRotatesANonEmptyLatestLog) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() / ("fatal-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "latest.log") << "old crash\n";
  // The statement runs in a child process, and its exit code of 3 shows that it got past
  // InitFatalLog to the end.
  EXPECT_EXIT(
      {
        setenv("VEXA_FATAL_LOG", dir.c_str(), 1);
        InitFatalLog();
        std::fprintf(stderr, "new crash\n");
        std::fflush(stderr);
        std::_Exit(3);
      },
      testing::ExitedWithCode(3), "");
  int rotated = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename() == "latest.log") {
      std::ifstream f(e.path());
      std::string line;
      std::getline(f, line);
      // The first line being the new text shows that the old content was moved away rather than
      // appended to.
      EXPECT_EQ(line, "new crash");
    } else {
      ++rotated;
      EXPECT_EQ(e.path().extension(), ".log");
    }
  }
  EXPECT_EQ(rotated, 1);
  std::filesystem::remove_all(dir);
}
