#pragma once
// What a driver implements. Calls for platform requests come one at a time from the link task;
// the start-up task may call Start at the same time as a request-driven call.
#include "engine/util/error.h"
#include "sdk/driver/records.h"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace sdk::driver {

namespace asio = boost::asio;
using engine::util::Error;
using engine::util::Result;

class App;

class Driver {
 public:
  virtual ~Driver() = default;
  // A null value stands for "no value".
  virtual asio::awaitable<Result<Json>> BatchRun(App& app, BatchCommand cmd) = 0;
  virtual asio::awaitable<Result<Json>> Debug(App& app, std::string data) = 0;
  virtual asio::awaitable<Error> Reload(App& app, std::string config) = 0;
  virtual asio::awaitable<Result<Json>> Run(App& app, Command cmd) = 0;
  virtual asio::awaitable<Result<std::string>> Schema(App& app) = 0;
  virtual asio::awaitable<Error> Start(App& app, std::string config) = 0;
  virtual asio::awaitable<Error> Stop(App& app) = 0;
  virtual asio::awaitable<Result<Json>> WriteTag(App& app, Command cmd) = 0;
};

// Optional services started before the links and stopped after them.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

}  // namespace sdk::driver
