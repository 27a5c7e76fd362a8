/*
 * Checks the whole reporting path with AMQP as the send method: an application publishes a point,
 * an event and a run log, and a separate AMQP link consumes them. The consumer is bound to the
 * three exchanges before the application is created, and its handler files each body under its
 * routing key. The test then compares both the keys and the exact JSON bodies. An MQTT broker is
 * started too, since the application is still given one.
 */
#include "engine/util/task.h"
#include "sdk/conn/rabbit/amqp.h"
#include "sdk/conn/rabbit/rabbit_env.h"
#include "sdk/driver/app.h"

#include <gtest/gtest.h>

using namespace sdk::driver;
using testsupport::WaitUntil;

// With sendMethod "rabbit" points, events and run logs go to their exchanges; log lines stay on
// MQTT.
TEST(AppOverAmqpTest, ReportsReachConsumersBoundWithPatterns) {
  testsupport::Mosquitto mqtt;
  testsupport::LogCapture cap;
  auto& rt = engine::util::Runtime::Shared();
  auto consumer = sdk::conn::rabbit::Amqp::NewAmqp("127.0.0.1", RabbitEnvironment::server->Port(), "guest", "guest",
                                                   "/", std::make_shared<sdk::logger::Logger>(), rt.executor());
  ASSERT_TRUE(consumer) << consumer.error().text();
  std::mutex mu;
  std::map<std::string, std::string> got;
  auto keep = [&](const std::string& key, const std::string& body) {
    std::lock_guard lk(mu);
    // Entries are keyed by routing key, so a size of 3 below means three different keys have
    // arrived, whatever their order.
    got[key] = body;
  };
  // Bindings come first because a topic exchange drops a message that no queue is bound for. In a
  // pattern * stands for exactly one word and # for zero or more, so data.*.* takes data.p9.dev-7
  // and driverRunLog.* takes driverRunLog.p9.
  ASSERT_FALSE(testsupport::Sync((*consumer)->Message("data", "data.*.*", "cd-app-data", keep)));
  ASSERT_FALSE(testsupport::Sync((*consumer)->Message("driverEvent", "driverEvent.#", "cd-app-event", keep)));
  ASSERT_FALSE(testsupport::Sync((*consumer)->Message("driverRunLog", "driverRunLog.*", "cd-app-runlog", keep)));

  Options o;
  o.sink = cap.Sink();
  o.executor = rt.executor();
  auto a = app::Create(Settings::FromMap({{"project", "p9"},
                                          {"driver.id", "d"},
                                          {"driver.name", "n"},
                                          {"driver.sendMethod", "rabbit"},
                                          {"credentials.ak", "guest"},
                                          {"credentials.sk", "guest"},
                                          {"mqtt.host", "127.0.0.1"},
                                          {"mqtt.port", std::to_string(mqtt.Port())},
                                          {"rabbit.host", "127.0.0.1"},
                                          {"rabbit.port", std::to_string(RabbitEnvironment::server->Port())}}),
                       o);
  ASSERT_TRUE(a) << a.error().text();
  // The tag id "state" becomes the field name and 1 its value. The absent last member is still
  // sent, as "fieldTypes":null.
  ASSERT_FALSE(testsupport::Sync((*a)->WritePoints({"dev-7", {{Json{{"id", "state"}}, 1}}, 42, std::nullopt})));
  ASSERT_FALSE(testsupport::Sync((*a)->WriteEvent({"dev-7", "alarm", 43, nullptr})));
  ASSERT_FALSE(testsupport::Sync((*a)->RunLog({"sn", "ok", 44, ""})));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return got.size() == 3;
  }));
  // The handler can still run while the results are read, and operator[] may insert, so the lock
  // is held for the comparisons.
  std::lock_guard lk(mu);
  EXPECT_EQ(got["data.p9.dev-7"], R"({"id":"dev-7","fields":{"state":1},"time":42,"fieldTypes":null})");
  EXPECT_EQ(got["driverEvent.p9.dev-7"], R"({"id":"dev-7","eventId":"alarm","time":43,"data":null})");
  EXPECT_EQ(got["driverRunLog.p9"], R"({"serialNo":"sn","status":"ok","time":44,"desc":""})");
}
