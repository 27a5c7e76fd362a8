// Pull and push loops with in-process stand-ins for the remote side, and the plugin operations
// that start them.
#include "engine/config/codec.h"
#include "engine/config/config.h"
#include "engine/engine.h"
#include "engine/plugin_ops.h"
#include "engine/stream_errors.h"
#include "stream_test_util.h"
#include "support/engine_log_capture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

using namespace engine;
using namespace streamtest;

namespace {

// Connect results are taken from a script; Pull returns at once (the source dropped) or, with
// untilStopped, when the puller is stopped.
class ScriptedPuller : public Puller {
 public:
  std::vector<util::Error> connects;  // the last one repeats
  bool untilStopped = false;
  std::atomic<bool> hang{false};  // Pull ignores everything while set
  std::atomic<int> attempts{0};
  std::atomic<int> held{0};  // pulls that wait for the stop
  std::atomic<int> disconnects{0};
  std::vector<std::chrono::steady_clock::time_point> at;
  asio::awaitable<util::Error> Connect() override {
    at.push_back(std::chrono::steady_clock::now());
    size_t i = size_t(attempts++);
    co_return connects.empty() ? util::Error() : connects[std::min(i, connects.size() - 1)];
  }
  asio::awaitable<util::Error> Pull() override {
    if (untilStopped) {
      ++held;
      co_await Context().Wait();
    }
    while (hang.load()) co_await Sleep(1ms);
    co_return util::Error("source dropped");
  }
  void Disconnect() override { ++disconnects; }
};

// Push sends for 10 ms or, with untilStopped, until the pusher is stopped (its stream closing
// stops it).
class ScriptedPusher : public Pusher {
 public:
  util::Error connect;
  std::atomic<bool> untilStopped{false};
  std::atomic<int> pushes{0};
  std::atomic<int> held{0};  // pushes that wait for the stop
  asio::awaitable<util::Error> Connect() override { co_return connect; }
  asio::awaitable<util::Error> Push() override {
    ++pushes;
    if (untilStopped) {
      ++held;
      co_await Context().Wait();
    } else {
      co_await Sleep(10ms);
    }
    co_return util::Error();
  }
};

std::shared_ptr<ScriptedPuller> NewPuller(std::string path, int repull) {
  auto p = std::make_shared<ScriptedPuller>();
  config::Pull c;
  c.RePull = repull;
  p->Init(path, "rtmp://127.0.0.1:1/src", c);
  p->Config = EngineConfig().Publish;
  return p;
}

asio::awaitable<void> RunPull(std::shared_ptr<ScriptedPuller> p, std::shared_ptr<std::atomic<int>> done) {
  co_await startPull(p, util::Context::Background());
  *done = 1;
}

}  // namespace

TEST(PullLoopTest, BudgetsAndEnds) {
  // No heartbeat during the test: a stream that goes live restarts the puller's budget.
  FastTimings ft(10s);
  struct Case {
    const char* name;
    int repull;
    std::vector<util::Error> connects;
    int attempts;
    const char* last;  // the loop's last report
  };
  const Case cases[] = {
      {"repull 0: a failed first connect ends the loop", 0, {util::Error("refused")}, 1, "pull connect"},
      {"repull 2: three attempts, then no more", 2, {}, 3, "stop pull"},
      {"end of input is a normal end", 5, {util::ErrEOF}, 1, "pull complete"},
      {"a later failed connect is retried", 1, {util::Error(), util::Error("refused")}, 2, "stop pull"},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::EngineLogCapture logs;
    std::string path = "live/pull" + std::to_string(n++);
    RunTest([&]() -> asio::awaitable<void> {
      auto p = NewPuller(path, c.repull);
      p->connects = c.connects;
      auto done = std::make_shared<std::atomic<int>>(0);
      co_await RunPull(p, done);
      EXPECT_EQ(p->attempts.load(), c.attempts);
      EXPECT_TRUE(logs.Has(c.last));
      EXPECT_FALSE(Pullers().Has(path));
      EXPECT_GE(p->disconnects.load(), 1);
      // Attempts keep the interval apart.
      for (size_t i = 1; i < p->at.size(); ++i) EXPECT_GE(p->at[i] - p->at[i - 1], RetryInterval() - 1ms);
      // The stream it published to is closed when the loop ends.
      if (auto s = p->GetStream()) {
        EXPECT_TRUE(co_await WaitUntil([&] { return s->IsClosed(); }));
      }
    });
  }
}

TEST(PullLoopTest, ForeverUntilTheStreamIsShutDown) {
  FastTimings ft;
  testsupport::EngineLogCapture logs;
  RunTest([&]() -> asio::awaitable<void> {
    auto p = NewPuller("live/forever", -1);
    auto done = std::make_shared<std::atomic<int>>(0);
    asio::co_spawn(co_await asio::this_coro::executor, RunPull(p, done), asio::detached);
    CO_ASSERT(co_await WaitUntil([&] { return p->attempts.load() >= 4; }));
    // From now on Pull lasts until the puller is stopped: closing the stream stops it, and the
    // loop sees the stream shut down.
    p->untilStopped = true;
    // The attempt under way may already be past Connect: wait for a pull that holds.
    CO_ASSERT(co_await WaitUntil([&] { return p->held.load() > 0; }));
    auto s = p->GetStream();
    CO_ASSERT(s);
    co_await Sleep(5ms);
    s->Close();
    CO_ASSERT(co_await WaitUntil([&] { return done->load() == 1; }));
    EXPECT_TRUE(logs.Has("stop pull"));
    EXPECT_EQ(logs.Count("restart pull"), size_t(p->attempts.load() - 1));
  });
}

TEST(PullLoopTest, SecondPullerOfAPathDoesNotRun) {
  FastTimings ft;
  testsupport::EngineLogCapture logs;
  RunTest([&]() -> asio::awaitable<void> {
    auto first = NewPuller("live/twice?x=1", 0);
    first->hang = true;
    auto d1 = std::make_shared<std::atomic<int>>(0);
    asio::co_spawn(co_await asio::this_coro::executor, RunPull(first, d1), asio::detached);
    CO_ASSERT(co_await WaitUntil([&] {
      auto st = first->GetStream();
      return st && st->GetPublisher() == first;
    }));
    auto second = NewPuller("live/twice", 0);
    co_await startPull(second, util::Context::Background());
    EXPECT_EQ(second->attempts.load(), 0);
    EXPECT_EQ(logs.Count("puller already exists"), 1u);
    EXPECT_FALSE(first->IsClosed());
    // The first one hangs on a closed stream: a new pull of the path stops it as dead.
    auto s = first->GetStream();
    s->Close();
    CO_ASSERT(co_await WaitUntil([&] { return s->IsClosed(); }));
    auto third = NewPuller("live/twice", 0);
    co_await startPull(third, util::Context::Background());
    EXPECT_EQ(third->attempts.load(), 0);
    EXPECT_EQ(logs.Count("puller already exists"), 2u);
    EXPECT_TRUE(first->IsClosed());
    first->hang = false;
    CO_ASSERT(co_await WaitUntil([&] { return d1->load() == 1; }));
    EXPECT_FALSE(Pullers().Has("live/twice"));
  });
}

TEST(PushLoopTest, PushesUntilTheStreamClosesAndRefusesADuplicateURL) {
  FastTimings ft;
  testsupport::EngineLogCapture logs;
  RunTest([&]() -> asio::awaitable<void> {
    auto pub = std::make_shared<TestPublisher>();
    pub->Config = EngineConfig().Publish;
    CO_ASSERT(!co_await pub->Publish("live/pushsrc"));
    auto s = pub->GetStream();
    CO_ASSERT(co_await AddFakeTracks(s));
    auto pusher = std::make_shared<ScriptedPusher>();
    config::Push c;
    c.RePush = -1;
    pusher->Init("live/pushsrc", "rtmp://127.0.0.1:1/dst", c);
    pusher->Config = EngineConfig().Subscribe;
    auto done = std::make_shared<std::atomic<int>>(0);
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](std::shared_ptr<ScriptedPusher> p, std::shared_ptr<std::atomic<int>> d) -> asio::awaitable<void> {
          co_await startPush(p, util::Context::Background());
          *d = 1;
        }(pusher, done),
        asio::detached);
    CO_ASSERT(co_await WaitUntil([&] { return pusher->pushes.load() >= 2; }));
    auto dup = std::make_shared<ScriptedPusher>();
    dup->Init("live/pushsrc", "rtmp://127.0.0.1:1/dst", c);
    co_await startPush(dup, util::Context::Background());
    EXPECT_EQ(dup->pushes.load(), 0);
    EXPECT_TRUE(logs.Has("pusher already exists"));
    // Close the stream while a push is under way: a close between two attempts would let the next
    // attempt subscribe to a new stream of the path and, with unlimited retries, wait for a
    // publisher there.
    pusher->untilStopped = true;
    CO_ASSERT(co_await WaitUntil([&] { return pusher->held.load() > 0; }));
    s->Close();
    CO_ASSERT(co_await WaitUntil([&] { return done->load() == 1; }, 20s));
    EXPECT_TRUE(logs.Has("stop push closed"));
    EXPECT_FALSE(Pushers().Has("rtmp://127.0.0.1:1/dst"));
  }, 40s);
}

namespace {
struct RelayConfig : PluginConfig {
  config::Publish Publish;
  config::Subscribe Subscribe;
  config::Pull Pull;
  config::Push Push;
  template <class V>
  void visit(V& v) {
    v("Publish", Publish);
    v("Subscribe", Subscribe);
    v("Pull", Pull);
    v("Push", Push);
  }
};

// A plugin record as InstallPlugin would make it, without installing it.
Plugin& RelayPlugin() {
  static RelayConfig rec;
  static Plugin* p = [] {
    setenv("VEXA_SETTING_DIR", TempPath("settings").c_str(), 1);
    config::ApplyDefaults(rec);
    auto* pl = new Plugin();
    pl->Name = "Relay";
    pl->Config = &rec;
    pl->Publish = &rec.Publish;
    pl->Subscribe = &rec.Subscribe;
    pl->Pull = &rec.Pull;
    pl->Push = &rec.Push;
    pl->RawConfig = std::make_unique<config::Config>();
    pl->RawConfig->Parse(rec, {"RELAY"});
    return pl;
  }();
  return *p;
}
}  // namespace

TEST(PluginOpsTest, SettingsIdentityAndExistence) {
  FastTimings ft;
  RunTest([]() -> asio::awaitable<void> {
    Plugin& p = RelayPlugin();
    p.Subscribe->WaitTimeout = 321ms;
    auto sub = std::make_shared<TestSubscriber>();
    AssignSubConfig(p, *sub);
    EXPECT_EQ(sub->GetConfig().WaitTimeout, 321ms);
    EXPECT_EQ(sub->ID, std::to_string(sub->Identity()));
    auto err = co_await SubscribeExist(p, "live/absent?x=1", sub);
    EXPECT_TRUE(err.Is(ErrStreamNotExist));
    EXPECT_FALSE(AllStreams().Has("live/absent"));

    auto pub = std::make_shared<TestPublisher>();
    p.Publish->KickExist = true;
    CO_ASSERT(!co_await Publish(p, "live/exists", pub));
    EXPECT_TRUE(pub->GetConfig().KickExist);
    p.Publish->KickExist = false;
    EXPECT_TRUE(pub->GetConfig().KickExist);  // a copy, taken once
    std::shared_ptr<Publisher> none;
    EXPECT_EQ((co_await Publish(p, "live/exists", none)).text(), config::LangZh() ? "不是发布者" : "not publisher");
    auto sub2 = std::make_shared<TestSubscriber>();
    sub2->Config = EngineConfig().Subscribe;
    sub2->Config->SubAudio = sub2->Config->SubVideo = false;
    EXPECT_FALSE(co_await SubscribeExist(p, "live/exists?x=1", sub2));
    co_await Sleep(1ms);
    pub->GetStream()->Close();
    EXPECT_TRUE(co_await WaitUntil([&] { return pub->GetStream()->IsClosed(); }));
  });
}

TEST(PluginOpsTest, PullSaveModesRecordTheEntry) {
  FastTimings ft;
  RunTest([]() -> asio::awaitable<void> {
    Plugin& p = RelayPlugin();
    auto ex = co_await asio::this_coro::executor;
    // Save mode 2 only records.
    auto recorded = std::make_shared<ScriptedPuller>();
    EXPECT_FALSE(Pull(p, "live/onsub", "rtmp://127.0.0.1:1/a", recorded, 2, ex));
    EXPECT_EQ(p.Pull->PullOnSub.at("live/onsub"), "rtmp://127.0.0.1:1/a");
    EXPECT_EQ(p.Pull->CheckPullOnSub("live/onsub"), "rtmp://127.0.0.1:1/a");
    co_await Sleep(20ms);
    EXPECT_EQ(recorded->attempts.load(), 0);
    // Save mode 1 starts the pull and records it under pullonstart.
    auto started = std::make_shared<ScriptedPuller>();
    started->connects = {util::ErrEOF};
    EXPECT_FALSE(Pull(p, "live/onstart", "rtmp://127.0.0.1:1/b", started, 1, ex));
    CO_ASSERT(co_await WaitUntil([&] { return started->attempts.load() == 1; }));
    EXPECT_EQ(p.Pull->PullOnStart.at("live/onstart"), "rtmp://127.0.0.1:1/b");
    const auto& node = p.RawConfig->Get("pull").Get("pullonstart");
    CO_ASSERT(node.Modify.has_value());
    EXPECT_EQ(node.Modify->AsMap().at("live/onstart").AsString(), "rtmp://127.0.0.1:1/b");
    // Push with save: the entry lands in pushlist.
    auto pusher = std::make_shared<ScriptedPusher>();
    pusher->connect = util::ErrEOF;
    EXPECT_FALSE(Push(p, "live/onstart", "rtmp://127.0.0.1:1/c", pusher, true, ex));
    EXPECT_EQ(p.Push->PushList.at("live/onstart"), "rtmp://127.0.0.1:1/c");
    EXPECT_EQ(p.RawConfig->Get("push").Get("pushlist").Modify->AsMap().at("live/onstart").AsString(),
              "rtmp://127.0.0.1:1/c");
    Plugin bare;
    bare.Name = "Bare";
    EXPECT_TRUE(Pull(bare, "live/x", "u", std::make_shared<ScriptedPuller>(), 0, ex).Is(ErrNoPullConfig));
    EXPECT_TRUE(Push(bare, "live/x", "u", std::make_shared<ScriptedPusher>(), false, ex).Is(ErrNoPushConfig));
    co_await Sleep(50ms);
    if (auto s = AllStreams().Get("live/onstart")) {
      s->Close();
      co_await WaitUntil([&] { return s->IsClosed(); });
    }
  });
}

// Settings changed through the API while streams start on other threads: the copies a publisher,
// a subscriber, a pull and a pull-on-subscribe look-up take are whole (run under ThreadSanitizer).
TEST(PluginOpsTest, SettingsChangedWhileStreamsStartAreCopiedWhole) {
  FastTimings ft;
  Plugin& p = RelayPlugin();
  const auto onsub = p.Pull->PullOnSub;
  auto apply = [&](const std::string& yaml) {
    auto mod = config::ParseYaml(yaml);
    ASSERT_TRUE(mod);
    std::lock_guard lk(p.TreeLock());
    p.RawConfig->ParseModifyFile(*mod);
  };
  apply("pull:\n  pullonsub:\n    live/a: rtmp://h/first\n");
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (int i = 0; !stop; ++i) {
      const char* on = i % 2 ? "true" : "false";
      apply(fmt::format("publish:\n  pubaudio: {0}\nsubscribe:\n  subaudio: {0}\npull:\n  pullonsub:\n    live/a: rtmp://h/{1}\n",
                        on, i));
    }
  });
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 400; ++i) {
      auto pub = std::make_shared<TestPublisher>();
      AssignPubConfig(p, *pub);
      auto sub = std::make_shared<TestSubscriber>();
      AssignSubConfig(p, *sub);
      EXPECT_TRUE(p.Pull->CheckPullOnSub("live/a").starts_with("rtmp://h/"));
      EXPECT_FALSE(Pull(p, "live/b", "rtmp://127.0.0.1:1/b", std::make_shared<ScriptedPuller>(), 2, ex));
      if (i % 32 == 0) co_await Sleep(1ms);
    }
  }, 20s, 2);
  stop = true;
  changer.join();
  apply("publish:\n  pubaudio: true\nsubscribe:\n  subaudio: true\n");
  config::Value::Map entries;
  for (auto& [k, v] : onsub) entries[k] = config::Value(v);
  auto mod = config::Value(config::Value::Map{
      {"pull", config::Value(config::Value::Map{{"pullonsub", config::Value(std::move(entries))}})}});
  std::lock_guard lk(p.TreeLock());
  p.RawConfig->ParseModifyFile(mod);
  EXPECT_TRUE(p.Publish->PubAudio);
  EXPECT_EQ(p.Pull->PullOnSub, onsub);
}
