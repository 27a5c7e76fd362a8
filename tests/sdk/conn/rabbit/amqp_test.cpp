/*
 * Runs the AMQP link against a real broker shared by the whole test binary. Each test opens its
 * own link through Connect, drives the asynchronous calls to completion with Sync, and gathers
 * deliveries in a Received collector. Consumers are attached before anything is sent. Deliveries
 * arrive apart from the sends, so tests poll the collector with WaitUntil before they take its
 * lock and compare contents.
 */
#include "sdk/conn/rabbit/amqp.h"

#include "engine/util/task.h"
#include "sdk/conn/rabbit/rabbit_env.h"

#include <gtest/gtest.h>

using namespace sdk::conn::rabbit;
using engine::util::Runtime;
using testsupport::WaitUntil;
using namespace std::chrono_literals;

namespace {

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new RabbitEnvironment);

std::shared_ptr<sdk::logger::Logger> Log(testsupport::LogCapture& cap) {
  auto log = std::make_shared<sdk::logger::Logger>(sdk::logger::Level::Debug);
  log->SetSink(cap.Sink());
  return log;
}

// Records a test failure and returns null when the connection fails, so callers must follow it
// with ASSERT_TRUE(link) before using the pointer.
std::unique_ptr<Amqp> Connect(testsupport::LogCapture& cap) {
  auto a = Amqp::NewAmqp("127.0.0.1", RabbitEnvironment::server->Port(), "guest", "guest", "/", Log(cap),
                         Runtime::Shared().executor());
  EXPECT_TRUE(a) << a.error().text();
  return a ? std::move(*a) : nullptr;
}

struct Received {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> items;
  Handler Sink() {
    // The handler captures this, so it refers to the collector itself and not to a copy. The mutex
    // covers the test thread reading while deliveries are being appended.
    return [this](const std::string& key, const std::string& body) {
      std::lock_guard lk(mu);
      items.emplace_back(key, body);
    };
  }
  size_t Size() {
    std::lock_guard lk(mu);
    return items.size();
  }
};

}  // namespace

TEST(AmqpTest, PatternConsumerReceivesRoutingKeyAndBody) {
  testsupport::LogCapture cap;
  auto link = Connect(cap);
  ASSERT_TRUE(link);
  Received got;
  ASSERT_FALSE(testsupport::Sync(link->Message("data", "data.*.*", "cd-pattern", got.Sink())));
  ASSERT_FALSE(testsupport::Sync(link->Send("data", "data.proj.dev1", R"({"id":"dev1"})")));
  // This key goes to the same exchange, but its first word does not match data.*.*, so the send
  // succeeds and nothing is delivered. It sits between the two matching sends, so finding dev2 at
  // index 1 shows that it was skipped and not merely late.
  ASSERT_FALSE(testsupport::Sync(link->Send("data", "events.proj.dev1", "not for this binding")));
  ASSERT_FALSE(testsupport::Sync(link->Send("data", "data.proj.dev2", "second")));
  ASSERT_TRUE(WaitUntil([&] { return got.Size() >= 2; }));
  std::lock_guard lk(got.mu);
  ASSERT_EQ(got.items.size(), 2u);
  EXPECT_EQ(got.items[0], (std::pair<std::string, std::string>{"data.proj.dev1", R"({"id":"dev1"})"}));
  EXPECT_EQ(got.items[1], (std::pair<std::string, std::string>{"data.proj.dev2", "second"}));
}

TEST(AmqpTest, ThousandSendsLeaveTheChannelCountFlat) {
  testsupport::LogCapture cap;
  auto link = Connect(cap);
  ASSERT_TRUE(link);
  Received got;
  ASSERT_FALSE(testsupport::Sync(link->Message("driverRunLog", "driverRunLog.#", "cd-flat", got.Sink())));
  // The baseline is taken once the consumer is in place, so its own channel is part of both counts
  // and any growth afterwards comes from the sends.
  int before = RabbitEnvironment::server->Channels();
  ASSERT_EQ(link->OpenChannels(), 1u);  // the consumer's
  // The sends run one after another in a single coroutine, each awaited before the next, which is
  // why the last item received is expected to be "999".
  engine::util::RunSync([&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 1000; ++i) {
      auto err = co_await link->Send("driverRunLog", "driverRunLog.proj", std::to_string(i));
      if (err) {
        ADD_FAILURE() << "send " << i << ": " << err.text();
        co_return;
      }
    }
  }());
  EXPECT_EQ(link->OpenChannels(), 1u);
  // Checked on the broker as well as on the link, because a channel the link had forgotten without
  // closing would show only here.
  EXPECT_EQ(RabbitEnvironment::server->Channels(), before);
  ASSERT_TRUE(WaitUntil([&] { return got.Size() == 1000; }));
  std::lock_guard lk(got.mu);
  EXPECT_EQ(got.items.back().second, "999");
}

TEST(AmqpTest, PublishRefusedByTheBrokerIsAnError) {
  testsupport::LogCapture cap;
  auto link = Connect(cap);
  ASSERT_TRUE(link);
  auto err = testsupport::Sync(link->Send("no-such-exchange", "k", "x"));
  ASSERT_TRUE(err);
  // 404 is the AMQP reply code for something not found, here the exchange. The broker's own cause
  // has to reach the caller's error text.
  EXPECT_NE(err.text().find("404"), std::string::npos) << err.text();
  // The link keeps working after the broker closed that channel.
  EXPECT_FALSE(testsupport::Sync(link->Send("amq.topic", "k", "x")));
  // This link has no consumer, so no channel at all may remain after one refused and one accepted
  // publish.
  EXPECT_EQ(link->OpenChannels(), 0u);
}

TEST(AmqpTest, ConnectFailuresCarryTheirCause) {
  testsupport::LogCapture cap;
  struct Case {
    const char* name;
    uint16_t port;
    const char* password;
  } cases[] = {
      {"nothing listens", testsupport::FreePort(), "guest"},
      {"wrong password", RabbitEnvironment::server->Port(), "wrong-secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Amqp::NewAmqp("127.0.0.1", c.port, "guest", c.password, "/", Log(cap), Runtime::Shared().executor());
    ASSERT_FALSE(a);
    // rfind with position 0 can match only at the start, so comparing with 0 is a prefix test. The
    // rest of the text depends on the cause.
    EXPECT_EQ(a.error().text().rfind("创建Amqp连接错误,", 0), 0u) << a.error().text();
    EXPECT_EQ(a.error().text().find("wrong-secret"), std::string::npos);
  }
}

TEST(AmqpTest, SendAfterCloseFailsAtOnce) {
  testsupport::LogCapture cap;
  auto link = Connect(cap);
  ASSERT_TRUE(link);
  link->Close();
  // Closing a second time must do no harm.
  link->Close();
  EXPECT_TRUE(testsupport::Sync(link->Send("amq.topic", "k", "x")));
}

// The broker restarts under a live link: sends fail while it is away, then the link is dialled
// again and its consumer receives once more.
TEST(AmqpTest, LinkComesBackAfterTheBrokerRestarts) {
  testsupport::LogCapture cap;
  auto link = Connect(cap);
  ASSERT_TRUE(link);
  Received got;
  ASSERT_FALSE(testsupport::Sync(link->Message("data", "back.#", "cd-restart", got.Sink())));
  RabbitEnvironment::server->Ctl("stop_app");
  // Waits until the link itself has noticed the loss, so that the next send meets a link known to
  // be down and not one still being torn down.
  ASSERT_TRUE(cap.WaitFor("Amqp连接已断开")) << cap.Text();
  EXPECT_TRUE(testsupport::Sync(link->Send("data", "back.1", "while away")));
  RabbitEnvironment::server->Ctl("start_app");
  // Every poll is a real send, and polling ends with the first one that reports no error. The long
  // limit leaves time for the broker to start and the link to be dialled again.
  ASSERT_TRUE(WaitUntil([&] { return !testsupport::Sync(link->Send("data", "back.2", "again")); }, 60s)) << cap.Text();
  // Asks for at least one item and then looks at the last, so the test does not depend on how many
  // of the repeated sends got through.
  ASSERT_TRUE(WaitUntil([&] { return got.Size() >= 1; })) << cap.Text();
  std::lock_guard lk(got.mu);
  EXPECT_EQ(got.items.back(), (std::pair<std::string, std::string>{"back.2", "again"}));
}
