#pragma once
// The application frame of a driver: reads the settings, opens the broker links and the REST
// client, keeps the WebSocket link to the platform's gateway, answers its requests through the
// Driver, and stops in order on a termination signal.
#include "engine/util/context.h"
#include "sdk/api/client.h"
#include "sdk/driver/driver.h"
#include "sdk/driver/settings.h"
#include "sdk/logger/logger.h"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

namespace sdk::conn::mqtt {
class Mqtt;
}
namespace sdk::conn::rabbit {
class Amqp;
}
namespace sdk::conn::websocket {
class Conn;
}

namespace sdk::driver {

using engine::util::Context;

// Offered to drivers.
class App {
 public:
  virtual ~App() = default;
  virtual api::Client& ApiClient() = 0;
  virtual logger::Logger& GetLogger() = 0;
  // Log lines shown in the platform; always over MQTT, failures dropped.
  virtual void LogDebug(std::string uid, Json message) = 0;
  virtual void LogError(std::string uid, Json message) = 0;
  virtual void LogInfo(std::string uid, Json message) = 0;
  virtual void LogWarn(std::string uid, Json message) = 0;
  virtual asio::awaitable<Error> RunLog(Log log) = 0;
  // Stores data as the node's custom members ("custom.<key>").
  virtual asio::awaitable<Error> UpdateNode(std::string id, std::map<std::string, Json> data) = 0;
  virtual asio::awaitable<Error> WriteEvent(Event event) = 0;
  virtual asio::awaitable<Error> WritePoints(Point point) = 0;
  // Serves until a termination signal, stops in order and ends the process with status 0.
  virtual void Start(Driver& driver, std::vector<Handler*> handlers = {}) = 0;
};

struct Options {
  // Delays of the link and start-up tasks.
  std::chrono::steady_clock::duration retry = std::chrono::seconds(10);
  std::chrono::steady_clock::duration retry_long = std::chrono::seconds(60);
  std::chrono::steady_clock::duration startup_poll = std::chrono::seconds(10);
  std::chrono::steady_clock::duration config_retry = std::chrono::seconds(60);
  // Waits d unless ctx ends first (false then); replaceable so tests can watch the delays.
  std::function<asio::awaitable<bool>(Context ctx, std::chrono::steady_clock::duration d)> sleep;
  // Ends the process (fatal lines, the end of Start); the default exits at once.
  std::function<void(int)> exit;
  // Where log lines go; standard output by default.
  logger::Logger::Sink sink;
  // Runs the tasks; the shared runtime by default.
  asio::any_io_executor executor;
};

// The application record.
class app : public App, public std::enable_shared_from_this<app> {
 public:
  // Reads the settings and opens the links; the error text is the log text.
  static Result<std::shared_ptr<app>> Create(const Settings& settings, Options options = {});
  ~app() override;

  api::Client& ApiClient() override { return *api_; }
  logger::Logger& GetLogger() override { return *Logger_; }
  void LogDebug(std::string uid, Json message) override;
  void LogError(std::string uid, Json message) override;
  void LogInfo(std::string uid, Json message) override;
  void LogWarn(std::string uid, Json message) override;
  asio::awaitable<Error> RunLog(Log log) override;
  asio::awaitable<Error> UpdateNode(std::string id, std::map<std::string, Json> data) override;
  asio::awaitable<Error> WriteEvent(Event event) override;
  asio::awaitable<Error> WritePoints(Point point) override;
  void Start(Driver& driver, std::vector<Handler*> handlers = {}) override;

  // Serves until stop is cancelled (its cause names the signal), then stops in order. Start is
  // this plus the signal wait and the exit.
  asio::awaitable<void> Serve(Driver& driver, std::vector<Handler*> handlers, Context stop);

  const std::string& ServiceId() const { return serviceId_; }
  const std::string& ProjectId() const { return projectID_; }
  // The connection info as sent in the link URL: JSON, hex-encoded.
  std::string ConnInfo() const;
  std::string LinkUrl() const;
  // True once the start-up task has ended.
  bool StartupDone() const { return startupDone_; }

 private:
  app() = default;
  // Both tasks hold self so the record outlives them.
  asio::awaitable<void> LinkTask(std::shared_ptr<app> self, Driver& driver, Context ctx);
  asio::awaitable<void> MessageLoop(Driver& driver, conn::websocket::Conn& ws);
  // The reply (code, result) to one request text.
  asio::awaitable<std::pair<int, Json>> Handle(Driver& driver, const std::string& action, const Json& data);
  asio::awaitable<void> StartupTask(std::shared_ptr<app> self, Driver& driver, Context ctx);
  asio::awaitable<void> StartupLoop(Driver& driver, Context ctx);
  void StopLinks();
  asio::awaitable<Error> SendData(std::string topic, std::string exchange, std::string key, std::string payload);
  void SendLog(const char* level, std::string uid, Json message);

  std::shared_ptr<logger::Logger> Logger_;
  std::string sendMethod_;
  std::unique_ptr<conn::mqtt::Mqtt> mqtt_;
  std::unique_ptr<conn::rabbit::Amqp> rabbit_;
  std::mutex ws_mu_;
  std::shared_ptr<conn::websocket::Conn> ws_;
  std::unique_ptr<api::Client> api_;
  std::string driverId_;
  std::string serviceId_;
  std::string driverName_;
  std::string distributed_;
  std::string projectID_;
  std::string host_;
  int port_ = 0;
  std::atomic<bool> stopped_{false};

  std::atomic<bool> wsConnected_{false};
  std::atomic<bool> reloadFlag_{false};
  std::atomic<bool> startupDone_{false};
  Options opts_;
};

// Process entry helpers: on failure they log the error as fatal (status 1).
Settings LoadSettings(int argc, char** argv);
std::shared_ptr<app> NewApp(const Settings& settings, Options options = {});

}  // namespace sdk::driver
