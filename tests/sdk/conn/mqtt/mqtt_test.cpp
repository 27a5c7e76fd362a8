/*
 * Tests the MQTT connection class, mostly against a real Mosquitto broker started for the test,
 * and the topic matching on its own. Network work runs on the shared runtime while the test thread
 * blocks in Sync or polls with WaitUntil, so state touched by callbacks is locked or atomic.
 */
#include "sdk/conn/mqtt/mqtt.h"

#include "engine/util/task.h"
#include "sdk/support/support.h"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace sdk::conn::mqtt;
using engine::util::Runtime;
using testsupport::WaitUntil;

namespace {

// Builds a logger that writes to cap and, in place of ending the process on a fatal entry, stores
// the exit status if the caller wants it. Both arguments are kept by reference and must outlive
// the logger.
std::shared_ptr<sdk::logger::Logger> Quiet(testsupport::LogCapture& cap, std::atomic<int>* exit_status = nullptr) {
  auto log = std::make_shared<sdk::logger::Logger>(sdk::logger::Level::Debug);
  log->SetSink(cap.Sink());
  log->SetExit([exit_status](int s) {
    if (exit_status) *exit_status = s;
  });
  return log;
}

}  // namespace

// '+' stands for exactly one level, so "data/+" does not reach "data/p/d". '#' takes all remaining
// levels, including none: "data/#" matches "data" as well.
TEST(MqttTopicTest, WildcardsMatchLikeTheBroker) {
  struct Case {
    const char* filter;
    const char* topic;
    bool want;
  } cases[] = {
      {"data/p/d", "data/p/d", true},     {"data/p/d", "data/p/e", false}, {"data/+/d", "data/p/d", true},
      {"data/+", "data/p/d", false},      {"data/#", "data/p/d", true},    {"data/#", "data", true},
      {"#", "logs/p/info/u", true},       {"logs/+/info/+", "logs/p/info/u", true},
      {"logs/+/info/+", "logs/p/warn/u", false}, {"data/p", "data/p/d", false}, {"data/p/d/x", "data/p/d", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " vs " + c.topic);
    EXPECT_EQ(TopicMatches(c.filter, c.topic), c.want);
  }
}

TEST(MqttTest, SendArrivesAtASubscriberThroughTheBroker) {
  testsupport::Mosquitto broker;
  testsupport::LogCapture cap;
  auto& rt = Runtime::Shared();
  auto sub = Mqtt::NewMqtt("127.0.0.1", broker.Port(), "admin", "pw", Quiet(cap), rt.executor());
  ASSERT_TRUE(sub) << sub.error().text();
  auto pub = Mqtt::NewMqtt("127.0.0.1", broker.Port(), "admin", "pw", Quiet(cap), rt.executor());
  ASSERT_TRUE(pub) << pub.error().text();

  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;
  // Subscribing is awaited before anything is sent, as the broker does not pass on messages
  // published earlier.
  auto err = testsupport::Sync((*sub)->Message("data/#", [&](Mqtt&, const std::string& t, const std::string& p) {
    std::lock_guard lk(mu);
    got.emplace_back(t, p);
  }));
  ASSERT_FALSE(err) << err.text();
  ASSERT_FALSE(testsupport::Sync((*pub)->Send("data/p1/d1", R"({"id":"d1"})")));
  ASSERT_FALSE(testsupport::Sync((*pub)->Send("other/p1", "x")));
  (*pub)->Post("data/p1/d2", "posted");
  // Post is not awaited and delivery is asynchronous in any case, so arrival is polled for.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return got.size() >= 2;
  }));
  std::lock_guard lk(mu);
  // Sorting frees the checks from the order of arrival.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"data/p1/d1", R"({"id":"d1"})"}));
  EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"data/p1/d2", "posted"}));
  (*pub)->Close();
  EXPECT_TRUE(testsupport::Sync((*pub)->Send("data/p1/d1", "late")));  // closed: an error, no crash
}

TEST(MqttTest, ConnectFailureIsReportedWithItsCause) {
  testsupport::LogCapture cap;
  auto m = Mqtt::NewMqtt("127.0.0.1", testsupport::FreePort(), "admin", "pw", Quiet(cap),
                         Runtime::Shared().executor());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text().rfind("消息队列连接错误,", 0), 0u) << m.error().text();
}

TEST(MqttTest, LostConnectionIsFatal) {
  auto broker = std::make_unique<testsupport::Mosquitto>();
  testsupport::LogCapture cap;
  // -1 means that no exit was asked for, which differs from both success and the expected 1.
  std::atomic<int> exit_status{-1};
  auto m = Mqtt::NewMqtt("127.0.0.1", broker->Port(), "admin", "pw", Quiet(cap, &exit_status),
                         Runtime::Shared().executor());
  ASSERT_TRUE(m) << m.error().text();
  broker->Stop();
  ASSERT_TRUE(WaitUntil([&] { return exit_status == 1; }));
  // Checked without waiting, so the entry has to be logged before the exit hook runs.
  EXPECT_TRUE(cap.Has("FATAL 消息队列连接错误,"));
}
