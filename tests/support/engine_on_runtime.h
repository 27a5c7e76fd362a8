#pragma once
// The engine running its event loop on a runtime of its own for as long as the object lives, with
// its HTTP listener on a free loopback port and its settings in a fresh directory. Install the
// plugins first. On destruction streams still open are closed, the engine stops, and the
// process-wide engine state it set (context, log level and logger, save executor, environment) is
// put back, so that a later engine or test in the same binary starts clean.
#include "engine/util/context.h"
#include "engine/util/error.h"
#include "engine/util/task.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

namespace testsupport {

// Runs the engine over its settings text; the default is the engine's own Run.
using EngineServe = std::function<boost::asio::awaitable<engine::util::Error>(
    engine::util::Context ctx, std::string yaml, std::filesystem::path dir)>;

struct EngineOptions {
  bool tls = false;  // an HTTPS listener too, on a free port
  // Called with the fresh directory before the engine starts (files, plugin hooks).
  std::function<void(const std::filesystem::path& dir)> prepare;
  EngineServe serve;  // a launcher around the engine (the media server's) instead of its Run
};

class EngineOnRuntime {
 public:
  // yaml: the engine's settings text; name: the directory's prefix.
  EngineOnRuntime(std::string yaml, const std::string& name, EngineOptions o = {});
  ~EngineOnRuntime();
  EngineOnRuntime(const EngineOnRuntime&) = delete;
  EngineOnRuntime& operator=(const EngineOnRuntime&) = delete;

  // Stops the engine (once) and returns what its run returned.
  engine::util::Error Stop();

  boost::asio::any_io_executor Executor() { return rt_.executor(); }
  // A child of the engine's context: tasks under it end with the engine.
  engine::util::Context Child() { return ctx_.Child(); }

  // Runs task on the engine's runtime and waits for its result (aborts after 20 s).
  template <class T>
  T On(boost::asio::awaitable<T> task) {
    std::promise<T> p;
    auto f = p.get_future();
    engine::util::SpawnDetached(rt_.executor(), Deliver(std::move(task), p));
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) Abort();
    return f.get();
  }

  uint16_t port = 0;
  bool up = false;  // the API answered
  std::filesystem::path dir;

 private:
  template <class T>
  static boost::asio::awaitable<void> Deliver(boost::asio::awaitable<T> t, std::promise<T>& p) {
    p.set_value(co_await std::move(t));
  }
  [[noreturn]] static void Abort();

  engine::util::Runtime rt_{2};
  engine::util::Context ctx_ = engine::util::Context::Background().Child();
  engine::util::TaskGroup tasks_;
  std::promise<engine::util::Error> done_;
  engine::util::Error result_;
  bool stopped_ = false;
};

}  // namespace testsupport
