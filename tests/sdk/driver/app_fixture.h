/*
 * Provides the fixture behind the application tests: it builds settings and options, creates the
 * application, runs its Serve coroutine and stops it again. Make comes first, Serve then starts
 * the coroutine and keeps its future, and StopServing cancels the context and waits on that
 * future. The destructor does the same for tests that never stop explicitly. Collaborators such as
 * the platform, the driver and the log capture are members, so a test can steer and inspect them
 * while the application runs.
 */
#pragma once
// An application wired to a real mosquitto and the stand-in platform, serving on the shared
// runtime; log lines are captured and checked for secrets at the end of every test.
#include "engine/util/task.h"
#include "sdk/conn/mqtt/mqtt.h"
#include "sdk/driver/app.h"
#include "sdk/support/support.h"
#include "sdk/driver/fake_driver.h"
#include "tools/platform/platform.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>

namespace sdktest {

// BaseSettings puts both values into the application's settings and the destructor searches the
// log for them, so they must be texts that would not turn up in a log by chance.
inline constexpr const char* kSecretKey = "sk-very-secret";
inline constexpr const char* kMqttPassword = "mqtt-very-secret";

struct Received {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> items;
  // Returns a copy taken under the lock, so callers can walk it while new messages are being
  // appended.
  std::vector<std::pair<std::string, std::string>> Items() {
    std::lock_guard lk(mu);
    return items;
  }
  // The payload of the first message on topic.
  std::optional<std::string> On(const std::string& topic) {
    for (auto& [t, p] : Items()) {
      if (t == topic) return p;
    }
    return std::nullopt;
  }
};

class AppTest : public ::testing::Test {
 protected:
  // The platform has to listen before BaseSettings is used, since the settings carry its port. The
  // non-empty configuration lets the start-up task start the driver; a test that wants otherwise
  // replaces it before calling Serve.
  AppTest() {
    platform_port = platform.Listen();
    platform.SetDriverConfig(R"([{"id":"model-1"}])");
  }
  ~AppTest() override {
    // Serving ends first, so the secret checks below also cover the lines logged during shutdown.
    StopServing();
    // The subscription's handler writes to got, which is declared after sub and so is destroyed
    // before it. Closing here ends deliveries while got still exists.
    if (sub) sub->Close();
    EXPECT_FALSE(cap.Has(kSecretKey)) << cap.Text();
    EXPECT_FALSE(cap.Has(kMqttPassword)) << cap.Text();
  }

  std::map<std::string, std::string> BaseSettings() {
    return {{"project", "proj-1"},        {"log.level", "debug"},
            {"host", "127.0.0.1"},        {"port", std::to_string(platform_port)},
            {"credentials.ak", "ak-1"},   {"credentials.sk", kSecretKey},
            {"driver.id", "drv-1"},       {"driver.name", "测试驱动"},
            {"driver.distributed", "no"}, {"mqtt.host", "127.0.0.1"},
            {"mqtt.port", std::to_string(broker.Port())}, {"mqtt.password", kMqttPassword}};
  }

  Options Opts() {
    Options o;
    o.sink = cap.Sink();
    // Records the status in place of ending the process, which would take the test binary down.
    // The initial -1 therefore means that exit was never asked for.
    o.exit = [this](int s) { exit_status = s; };
    o.executor = engine::util::Runtime::Shared().executor();
    // The waits are cut to milliseconds so that retries happen within a test. Tests that study a
    // particular wait override it.
    o.retry = std::chrono::milliseconds(20);
    o.retry_long = std::chrono::milliseconds(50);
    o.startup_poll = std::chrono::milliseconds(10);
    o.config_retry = std::chrono::milliseconds(20);
    return o;
  }

  // Overrides replace single base settings, while opts replaces the result of Opts() as a whole;
  // tests therefore start from Opts() and change fields. Returns null after recording a failure.
  std::shared_ptr<app> Make(std::map<std::string, std::string> overrides = {}, std::optional<Options> opts = {}) {
    auto s = BaseSettings();
    for (auto& [k, v] : overrides) s[k] = v;
    auto a = app::Create(Settings::FromMap(s), opts ? *opts : Opts());
    EXPECT_TRUE(a) << a.error().text();
    return a ? *a : nullptr;
  }

  void Serve(std::shared_ptr<app> a, std::vector<Handler*> handlers = {}) {
    // Holding the shared pointer keeps the application alive while the coroutine runs, even if the
    // test drops its own.
    the_app = a;
    // A child context is made for every run, so cancelling it stops this application only.
    stop = engine::util::Context::Background().Child();
    served = boost::asio::co_spawn(engine::util::Runtime::Shared().executor(), a->Serve(driver, handlers, stop),
                                   boost::asio::use_future);
  }
  void StopServing(const char* why = "terminated") {
    // The future is invalid before Serve and again after get(), so the destructor's call does
    // nothing when a test never served or has already stopped.
    if (!served.valid()) return;
    stop.Cancel(engine::util::Error(why));
    // Blocks until the Serve coroutine has finished, so a test may inspect the shutdown's effects
    // straight afterwards.
    served.get();
  }

  // Subscribes to everything on the broker.
  void Subscribe() {
    auto m = sdk::conn::mqtt::Mqtt::NewMqtt("127.0.0.1", broker.Port(), "admin", "", std::make_shared<sdk::logger::Logger>(),
                                            engine::util::Runtime::Shared().executor());
    ASSERT_TRUE(m) << m.error().text();
    sub = std::move(*m);
    auto err = testsupport::Sync(sub->Message("#", [this](sdk::conn::mqtt::Mqtt&, const std::string& t, const std::string& p) {
      std::lock_guard lk(got.mu);
      got.items.emplace_back(t, p);
    }));
    ASSERT_FALSE(err) << err.text();
  }

  tools::platform::Json Ask(tools::platform::Json req) {
    auto r = platform.Request(std::move(req));
    EXPECT_TRUE(r) << "no reply";
    // A missing reply is recorded as a failure and comes back as JSON null, so callers need not
    // test for it.
    return r ? *r : tools::platform::Json();
  }

  testsupport::Mosquitto broker;
  tools::platform::Platform platform;
  uint16_t platform_port;
  testsupport::LogCapture cap;
  std::atomic<int> exit_status{-1};
  FakeDriver driver;
  std::shared_ptr<app> the_app;
  engine::util::Context stop = engine::util::Context::Background();
  std::future<void> served;
  std::unique_ptr<sdk::conn::mqtt::Mqtt> sub;
  Received got;
};

}  // namespace sdktest
