/*
 * Stands in for the two sides a camera driver works with, the app it reports to and the backend it
 * takes cameras from, so tests can drive it in one process. What the driver writes lands in
 * vectors guarded by a mutex, one per class, and tests read it back as copies or flat strings. The
 * test fills the backend's registry itself: Devices hands out the device list, and Control looks a
 * channel up in known before it records the command. The coroutines end without suspending, so
 * awaiting them adds no delay.
 */
#pragma once
// A driver's App for tests: records the points written and the log lines, and a backend with a
// registry made by hand that records the PTZ commands sent.
#include "sdk/driver/app.h"
#include "services/camera_backend.h"

#include <mutex>

namespace services_test {

using sdk::driver::Json;

class FakeApp : public sdk::driver::App {
 public:
  FakeApp() : api_("http", "127.0.0.1", 9, "p", "", "", std::make_shared<sdk::logger::Logger>()) {
    log_.SetLevel(sdk::logger::Level::Debug);
    // Set in the constructor body, when mu_ and lines_ already exist although they are declared
    // after log_. The sink holds this, and the mutex member keeps the object from being copied or
    // moved away from it.
    log_.SetSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  sdk::api::Client& ApiClient() override { return api_; }
  sdk::logger::Logger& GetLogger() override { return log_; }
  // Lines sent through these four are dropped; Logged and Log see only what goes through
  // GetLogger().
  void LogDebug(std::string, Json) override {}
  void LogError(std::string, Json) override {}
  void LogInfo(std::string, Json) override {}
  void LogWarn(std::string, Json) override {}
  boost::asio::awaitable<engine::util::Error> RunLog(sdk::driver::Log) override { co_return engine::util::Error(); }
  boost::asio::awaitable<engine::util::Error> UpdateNode(std::string, std::map<std::string, Json>) override {
    co_return engine::util::Error();
  }
  boost::asio::awaitable<engine::util::Error> WriteEvent(sdk::driver::Event) override { co_return engine::util::Error(); }
  boost::asio::awaitable<engine::util::Error> WritePoints(sdk::driver::Point p) override {
    std::lock_guard lk(mu_);
    points_.push_back(std::move(p));
    co_return engine::util::Error();
  }
  void Start(sdk::driver::Driver&, std::vector<sdk::driver::Handler*>) override {}

  // "id=value" of each point, in order.
  std::vector<std::string> Points() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& p : points_) {
      // A point with two fields gives two entries, one without fields gives none. dump() writes
      // JSON, so the number 1 reads cam-1=1 while a string value would keep its quotes.
      for (auto& f : p.Fields) out.push_back(p.ID + "=" + f.Value.dump());
    }
    return out;
  }
  std::vector<sdk::driver::Point> RawPoints() const {
    std::lock_guard lk(mu_);
    return points_;
  }
  void ClearPoints() {
    std::lock_guard lk(mu_);
    points_.clear();
  }
  bool Logged(std::string_view needle) const {
    std::lock_guard lk(mu_);
    for (auto& l : lines_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  std::string Log() const {
    std::lock_guard lk(mu_);
    std::string out;
    for (auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  sdk::api::Client api_;
  sdk::logger::Logger log_;
  mutable std::mutex mu_;
  std::vector<sdk::driver::Point> points_;
  std::vector<std::string> lines_;
};

// A registry made by hand; Control records "device:channel cmd" with the time it was sent.
class FakeBackend : public services::CameraBackend {
 public:
  // Change it under mu once driver tasks may be running, since Devices copies it under that lock.
  std::vector<services::DeviceView> devices;
  std::vector<std::string> known;  // "device:channel" of the registered channels

  struct Sent {
    std::string text;
    std::chrono::steady_clock::time_point at;
  };

  std::vector<services::DeviceView> Devices() override {
    std::lock_guard lk(mu);
    return devices;
  }
  boost::asio::awaitable<void> CatalogAll() override {
    catalogs++;
    co_return;
  }
  boost::asio::awaitable<std::optional<int>> Control(std::string d, std::string c, std::string cmd) override {
    std::string key = d + ":" + c;
    {
      std::lock_guard lk(mu);
      // An unregistered channel gives nullopt and leaves no trace in sent.
      if (std::find(known.begin(), known.end(), key) == known.end()) co_return std::nullopt;
      sent.push_back({key + " " + cmd, std::chrono::steady_clock::now()});
    }
    co_return 200;
  }
  std::vector<std::string> Texts() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& s : sent) out.push_back(s.text);
    return out;
  }

  std::mutex mu;
  std::vector<Sent> sent;
  std::atomic<int> catalogs{0};
};

}  // namespace services_test
