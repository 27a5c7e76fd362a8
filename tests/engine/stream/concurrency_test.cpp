// Many subscribers joining, playing and leaving while a publisher writes and the API reads,
// on a pool of threads.
#include "engine/engine.h"
#include "stream_test_util.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

using namespace engine;
using namespace streamtest;

namespace {
// Keeps counts instead of frames. The counters are atomic because the playing task adds to them
// while the leaving task in Viewer and the test body read tags from other tasks.
class CountingSubscriber : public Subscriber {
 public:
  asio::awaitable<util::Error> OnFLV(const FLVFrame& f) override {
    bytes += f.Size();
    ++tags;
    co_return util::Error();
  }
  std::atomic<size_t> bytes{0}, tags{0};
};

// done is set on both paths, after playback ends and after a refused Subscribe, so the test's wait
// for the viewers cannot hang on one that was not admitted.
asio::awaitable<void> Viewer(std::shared_ptr<CountingSubscriber> sub, std::chrono::milliseconds stay,
                             std::shared_ptr<std::atomic<int>> done) {
  auto err = co_await sub->Subscribe("live/busy");
  if (!err) {
    auto ex = co_await asio::this_coro::executor;
    // Leaves after a while, from another task, as a closing connection would; not before its
    // first tag, which a loaded machine may take longer than the stay to deliver.
    asio::co_spawn(ex, [](std::shared_ptr<CountingSubscriber> s, std::chrono::milliseconds d) -> asio::awaitable<void> {
      // The lambda takes its pointers as parameters, not captures: the closure is a temporary gone
      // after the co_spawn statement, while parameters live in the coroutine's frame.
      co_await Sleep(d);
      co_await WaitUntil([&] { return s->tags > 0; }, 10s);
      s->Stop();
    }(sub, stay), asio::detached);
    co_await sub->PlayBlock(PlayMode::FLV);
  }
  *done = 1;
}

asio::awaitable<void> PublishLoop(std::shared_ptr<TestPublisher> pub, std::shared_ptr<std::atomic<bool>> stop) {
  const auto& tags = Clip();
  for (int round = 0; !*stop; ++round) {
    for (size_t i = 0; i < tags.size() && !*stop; ++i) {
      // Sequence headers go out in round 0 and are skipped when the clip repeats.
      if (round > 0 && tags[i].IsHeader()) continue;
      WriteTags(*pub, i, i + 1, round * 2000);
      // Suspends at tags 0, 4, 8 and so on, which gives the pool's thread back to the viewers.
      if (i % 4 == 0) co_await Sleep(1ms);
    }
  }
}
}  // namespace

TEST(ConcurrencyTest, ViewersComeAndGoWhileThePublisherWrites) {
  FastTimings ft(20ms);
  RunTest([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pub = std::make_shared<TestPublisher>();
    pub->Config = EngineConfig().Publish;
    pub->Config->SpeedLimit = std::chrono::nanoseconds(0);
    CO_ASSERT(!co_await pub->Publish("live/busy"));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(ex, PublishLoop(pub, stop), asio::detached);
    auto s = pub->GetStream();
    CO_ASSERT(co_await WaitUntil([&] { return s->State() == StreamState::Publishing; }));
    std::vector<std::shared_ptr<CountingSubscriber>> subs;
    std::vector<std::shared_ptr<std::atomic<int>>> done;
    for (int i = 0; i < 24; ++i) {
      auto sub = std::make_shared<CountingSubscriber>();
      sub->Config = EngineConfig().Subscribe;
      // Modes 0 to 3 are dealt out in turn, six viewers to a mode.
      sub->Config->SubMode = i % 4;
      subs.push_back(sub);
      done.push_back(std::make_shared<std::atomic<int>>(0));
      // Stays run from 60 to 120 ms and joins are 5 ms apart, so the first viewers leave while
      // later ones still join.
      asio::co_spawn(ex, Viewer(sub, std::chrono::milliseconds(60 + 10 * (i % 7)), done.back()), asio::detached);
      std::string json = s->MarshalJSON();  // readers on other tasks
      EXPECT_FALSE(json.empty());
      co_await Sleep(5ms);
    }
    CO_ASSERT(co_await WaitUntil([&] {
      for (auto& d : done) {
        if (!*d) return false;
      }
      return true;
    }));
    CO_ASSERT(co_await WaitUntil([&] { return s->Subscribers.Len() == 0; }));
    size_t played = 0;
    for (auto& sub : subs) played += sub->tags > 0;
    // Two of the 24 may end without a tag; 22 must have played.
    EXPECT_GE(played, subs.size() - 2);
    *stop = true;
    s->Close();
    CO_ASSERT(co_await WaitUntil([&] { return s->IsClosed(); }));
    // PublishLoop may still be in its 1 ms sleep; this gives it time to see stop and end.
    co_await Sleep(20ms);
  }, 30s, 4);
}
