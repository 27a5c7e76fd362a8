// Streams inside a running engine: their events reach the plugins through the bus, and the
// stream API answers on the engine's listener.
#include "engine/engine.h"
#include "engine/util/task.h"
#include "stream_test_util.h"
#include "support/engine_on_runtime.h"
#include "support/http_client.h"
#include "support/wait.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

using namespace engine;
using namespace streamtest;

namespace {

struct WatchConfig : PluginConfig {
  int Level = 0;
  std::mutex mu;
  std::vector<std::string> events;
  std::vector<std::string> invited;
  template <class V>
  void visit(V& v) {
    v("Level", Level, {.def = "1"});
  }
  void OnEvent(const Event& e) override {
    std::lock_guard lk(mu);
    events.push_back(e.String());
    if (auto* i = e.As<InvitePublish>()) invited.push_back(i->Target);
    // What a plugin reads from a stream event.
    if (auto* s = e.As<SEclose>()) invited.push_back("closed " + s->Target->Path);
  }
  std::vector<std::string> Events() {
    std::lock_guard lk(mu);
    return events;
  }
};
WatchConfig watch;

}  // namespace

TEST(EngineBusTest, StreamEventsReachPluginsAndTheAPIShowsStreams) {
  FastTimings ft;
  static bool installed = InstallPlugin(watch) != nullptr;
  ASSERT_TRUE(installed);
  testsupport::EngineOnRuntime engine("global:\n  loglang: en\n", "stream-engine-test");
  ASSERT_TRUE(engine.up);
  // The streams live on this runtime while the test talks HTTP from its own thread; it is declared
  // first so that the stream's timer goes before the runtime's io_context.
  util::Runtime io(1);
  std::shared_ptr<Stream> stream;
  io.Start();
  std::promise<void> started;
  util::SpawnDetached(io.executor(), [](std::shared_ptr<Stream>& stream, std::promise<void>& started) -> asio::awaitable<void> {
    // A subscriber makes the stream: plugins are asked for a publisher.
    auto sub = std::make_shared<TestSubscriber>();
    sub->Config = EngineConfig().Subscribe;
    sub->Config->WaitTimeout = 5s;
    auto pub = std::make_shared<TestPublisher>();
    pub->Config = EngineConfig().Publish;
    auto subDone = std::make_shared<std::atomic<int>>(0);
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](std::shared_ptr<TestSubscriber> s, std::shared_ptr<std::atomic<int>> d) -> asio::awaitable<void> {
          auto err = co_await s->Subscribe("live/bus");
          *d = err ? 2 : 1;
        }(sub, subDone),
        asio::detached);
    CO_ASSERT(co_await WaitUntil([&] { return AllStreams().Has("live/bus"); }));
    CO_ASSERT(!co_await pub->Publish("live/bus"));
    stream = pub->GetStream();
    auto v = std::make_shared<FakeMedia>(common::TrackKind::Video, "h264");
    auto a = std::make_shared<FakeMedia>(common::TrackKind::Audio, "aac");
    CO_ASSERT(!co_await stream->AddTrackAwait(v));
    CO_ASSERT(!co_await stream->AddTrackAwait(a));
    CO_ASSERT(co_await WaitUntil([&] { return subDone->load() != 0; }));
    EXPECT_EQ(subDone->load(), 1);
    started.set_value();
  }(stream, started));
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(stream);
  auto r = testsupport::Fetch("GET", engine.port, "/api/stream?streamPath=live/bus&format=json");
  ASSERT_TRUE(r.has_value());
  auto j = nlohmann::json::parse(r->body);
  EXPECT_EQ(j["data"]["Path"], "live/bus");
  EXPECT_EQ(j["data"]["Subscribers"].size(), 1u);
  auto sum = testsupport::Fetch("GET", engine.port, "/api/summary?format=json");
  ASSERT_TRUE(sum.has_value());
  auto streams = nlohmann::json::parse(sum->body)["data"]["Streams"];
  ASSERT_TRUE(streams.is_array());
  bool listed = false;
  for (auto& row : streams) listed |= row["Path"] == "live/bus" && row["State"] == int(StreamState::Publishing);
  EXPECT_TRUE(listed) << streams.dump();
  auto closed = testsupport::Fetch("GET", engine.port, "/api/closestream?streamPath=live/bus");
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->body, "ok\n");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return stream->IsClosed(); }, 5s));
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        auto ev = watch.Events();
        return std::find(ev.begin(), ev.end(), "SEclose") != ev.end();
      },
      5s));
  // The stream's task goes on after the close is seen; letting go of its publisher is its last
  // step. Stopping the runtime before would drop the task with the stream and its publisher still
  // holding each other.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return stream->GetPublisher() == nullptr; }, 5s));
  // In the order the stream went through them.
  std::vector<std::string> seen;
  for (auto& e : watch.Events()) {
    if (e.rfind("SE", 0) == 0 || e == "InvitePublish" || e == "Subscriber") seen.push_back(e);
  }
  const std::vector<std::string> want = {"SEcreate", "InvitePublish", "SEpublish", "Subscriber", "SEtrackAvaliable", "SEclose"};
  std::vector<std::string> order;
  for (auto& w : want) {
    auto it = std::find(seen.begin(), seen.end(), w);
    EXPECT_NE(it, seen.end()) << w;
  }
  auto pos = [&](const std::string& n) { return std::find(seen.begin(), seen.end(), n) - seen.begin(); };
  EXPECT_LT(pos("SEcreate"), pos("SEpublish"));
  EXPECT_LT(pos("SEpublish"), pos("SEtrackAvaliable"));
  EXPECT_LT(pos("SEtrackAvaliable"), pos("SEclose"));
  std::lock_guard lk(watch.mu);
  EXPECT_NE(std::find(watch.invited.begin(), watch.invited.end(), "live/bus"), watch.invited.end());
  EXPECT_NE(std::find(watch.invited.begin(), watch.invited.end(), "closed live/bus"), watch.invited.end());
  io.Stop();
}
