/*
 * Implements a minimal driver whose answers are predictable enough for process tests. Start stores
 * the configuration and Reload goes through Start again, so both leave the same state behind. Run
 * is the one command that reports back through the application, by writing a point for the
 * command's node before it answers.
 */
#include "sdk/driver/example/example_driver.h"

#include <fmt/format.h>

namespace example {

using sdk::driver::Error;
using sdk::driver::Result;

asio::awaitable<Error> ExampleDriver::Start(App& app, std::string config) {
  {
    // The lock covers only the assignment. The string is copied, not moved, because its size is
    // logged below.
    std::lock_guard lk(mu_);
    config_ = config;
  }
  app.GetLogger().Info(fmt::format("示例驱动已启动,配置 {} 字节", config.size()));
  co_return Error();
}

asio::awaitable<Error> ExampleDriver::Reload(App& app, std::string config) { co_return co_await Start(app, config); }

asio::awaitable<Error> ExampleDriver::Stop(App& app) {
  app.GetLogger().Info("示例驱动已停止");
  co_return Error();
}

asio::awaitable<Result<Json>> ExampleDriver::Run(App& app, sdk::driver::Command cmd) {
  // A point needs a node to belong to, so the command is refused before anything is written.
  if (cmd.nodeId.empty()) co_return Error("nodeId为空");
  sdk::driver::Point p;
  p.ID = cmd.nodeId;
  p.Fields.push_back({Json{{"id", "state"}}, 1});
  if (auto err = co_await app.WritePoints(p)) co_return err;
  co_return Json();
}

asio::awaitable<Result<Json>> ExampleDriver::BatchRun(App&, sdk::driver::BatchCommand cmd) {
  co_return Json{{"nodeIds", cmd.nodeIds}, {"command", cmd.command}};
}

asio::awaitable<Result<Json>> ExampleDriver::WriteTag(App&, sdk::driver::Command) { co_return Json(); }

asio::awaitable<Result<Json>> ExampleDriver::Debug(App&, std::string data) { co_return Json(data); }

asio::awaitable<Result<std::string>> ExampleDriver::Schema(App&) { co_return std::string("{}"); }

}  // namespace example
