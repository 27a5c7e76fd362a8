#pragma once
// A small driver on the SDK: keeps the configuration it was started with, answers commands with
// an echo and reports a "state" point for every command's node. The SDK's process tests run it,
// so they check the application frame apart from any real driver.
#include "sdk/driver/app.h"

#include <mutex>

namespace example {

namespace asio = boost::asio;
using sdk::driver::App;
using sdk::driver::Json;

class ExampleDriver : public sdk::driver::Driver {
 public:
  asio::awaitable<sdk::driver::Result<Json>> BatchRun(App& app, sdk::driver::BatchCommand cmd) override;
  asio::awaitable<sdk::driver::Result<Json>> Debug(App& app, std::string data) override;
  asio::awaitable<sdk::driver::Error> Reload(App& app, std::string config) override;
  asio::awaitable<sdk::driver::Result<Json>> Run(App& app, sdk::driver::Command cmd) override;
  asio::awaitable<sdk::driver::Result<std::string>> Schema(App& app) override;
  asio::awaitable<sdk::driver::Error> Start(App& app, std::string config) override;
  asio::awaitable<sdk::driver::Error> Stop(App& app) override;
  asio::awaitable<sdk::driver::Result<Json>> WriteTag(App& app, sdk::driver::Command cmd) override;

 private:
  std::mutex mu_;
  std::string config_;
};

}  // namespace example
