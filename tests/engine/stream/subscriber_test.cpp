// Subscribers: named track waits, the subscriber set, playback refusals and the write buffer.
#include "engine/engine.h"
#include "engine/stream_errors.h"
#include "engine/subscribers.h"
#include "engine/util/task.h"
#include "stream_test_util.h"
#include "support/engine_log_capture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

using namespace engine;
using namespace streamtest;

namespace {
// The two-second wait is set before f runs, so a test can override it, as the lost-publisher test
// does with 200 ms. An empty f is skipped because calling an empty std::function throws.
std::shared_ptr<TestSubscriber> Sub(const std::function<void(config::Subscribe&)>& f = {}) {
  return NewSubscriber([&](config::Subscribe& c) {
    c.WaitTimeout = 2s;
    if (f) f(c);
  });
}

// The EXPECT checks record a failure but do not leave the coroutine, so callers still get whatever
// GetStream returned. path is taken by value and lives in the coroutine frame; videoName is a bare
// pointer and must outlive the call, as string literals do.
asio::awaitable<std::shared_ptr<Stream>> LiveStream(std::string path, const char* videoName) {
  auto pub = std::make_shared<TestPublisher>();
  pub->Config = EngineConfig().Publish;
  auto err = co_await pub->Publish(path);
  EXPECT_FALSE(err);
  auto s = pub->GetStream();
  EXPECT_TRUE(co_await AddFakeTracks(s, videoName));
  co_return s;
}

// Runs detached from the test, so everything is passed by value and the shared pointers keep the
// results alive for both sides. out is written before done: whoever sees done at 1 finds the final
// error there.
asio::awaitable<void> SubscribeInto(std::shared_ptr<TestSubscriber> sub, std::string path,
                                    std::shared_ptr<util::Error> out, std::shared_ptr<std::atomic<int>> done) {
  *out = co_await sub->Subscribe(path);
  *done = 1;
}
}  // namespace

TEST(SubscriberTest, WaitsForANamedTrackGivenInItsPath) {
  FastTimings ft(10s);  // no heartbeat: only the named track ends the wait
  RunTest([]() -> asio::awaitable<void> {
    auto s = co_await LiveStream("live/named", "sd");
    auto sub = Sub();
    // Starts as an error, so the check for no error below can pass only after Subscribe has stored
    // its own result.
    auto err = std::make_shared<util::Error>(util::Error("pending"));
    auto done = std::make_shared<std::atomic<int>>(0);
    // Subscribe does not return until "hd" exists. Awaiting it here would keep this coroutine from
    // ever adding that track, so it runs beside the test.
    asio::co_spawn(co_await asio::this_coro::executor, SubscribeInto(sub, "live/named?vts=hd", err, done), asio::detached);
    co_await Sleep(30ms);
    EXPECT_EQ(done->load(), 0);  // "sd" is not what it waits for
    // A subscriber counts as a member of the stream while it is still waiting, before its
    // Subscribe has returned.
    EXPECT_EQ(s->Subscribers.Len(), 1u);
    // The awaited value is an error, so the negation asserts success. This track is what ends the
    // wait.
    CO_ASSERT(!co_await s->AddTrackAwait(std::make_shared<FakeMedia>(common::TrackKind::Video, "hd")));
    CO_ASSERT(co_await WaitUntil([&] { return done->load() == 1; }));
    EXPECT_FALSE(*err);
    auto player = sub->Player();
    // The names are read through the pointer next, so a missing track has to end the test here.
    CO_ASSERT(player.Video);
    EXPECT_EQ(player.Video->GetName(), "hd");
    EXPECT_EQ(player.Audio->GetName(), "aac");
    s->Close();
    co_await WaitUntil([&] { return s->IsClosed(); });
  });
}

TEST(SubscriberTest, WaitingSubscribersFailWhenThePublisherIsLost) {
  FastTimings ft(30ms);
  RunTest([]() -> asio::awaitable<void> {
    auto s = co_await LiveStream("live/lostwait", "sd");
    auto pub = s->GetPublisher();
    auto sub = Sub([](auto& c) { c.WaitTimeout = 200ms; });
    // Starts without an error, so the check for ErrPublisherLost depends on what Subscribe stored.
    auto err = std::make_shared<util::Error>();
    auto done = std::make_shared<std::atomic<int>>(0);
    asio::co_spawn(co_await asio::this_coro::executor, SubscribeInto(sub, "live/lostwait?vts=hd", err, done), asio::detached);
    // Gives the detached Subscribe time to begin its wait; the publisher has to go away while "hd"
    // is still missing.
    co_await Sleep(10ms);
    pub->Stop();
    CO_ASSERT(co_await WaitUntil([&] { return done->load() == 1; }));
    EXPECT_TRUE(err->Is(ErrPublisherLost)) << err->text();
    co_await WaitUntil([&] { return s->IsClosed(); });
  });
}

TEST(SubscriberTest, SetInvitesANameOnceAndKeepsInternalsApart) {
  Subscribers set;
  set.Init(log::Logger());
  // Collects the events that the set's calls produce. It is cleared between steps so that each
  // check sees only the events of its own step.
  BusEvents out;
  std::vector<std::shared_ptr<TestSubscriber>> subs;
  for (int i = 0; i < 3; ++i) {
    auto s = Sub([&](auto& c) { c.Internal = i == 2; });
    s->ID = "s" + std::to_string(i);
    WaitTracks w{SubscriberPromise(std::shared_ptr<Subscriber>(s))};
    // All three wait for "hd" and s1 also for "en" and "fr". That makes five wishes but only three
    // invitations, as a name shared by several subscribers is invited once.
    w.video.Wait({"hd"});
    if (i == 1) w.audio.Wait({"en", "fr"});
    set.Add(s, w, out);
    subs.push_back(s);
  }
  EXPECT_EQ(set.Len(), 2u);
  EXPECT_EQ(set.InternalLen(), 1u);
  EXPECT_EQ(set.Find("s1"), subs[1]);
  EXPECT_EQ(set.Find("s2"), nullptr);  // internal subscribers are not listed
  out.clear();
  set.SendInviteTrack(out);
  std::vector<std::string> targets;
  // The cast result is used unchecked, so out may hold nothing but invitations here; the clear
  // before SendInviteTrack drops what Add left.
  for (auto& e : out) targets.push_back(e->As<InviteTrackEvent>()->Target);
  EXPECT_EQ(targets, (std::vector<std::string>{"hd", "en", "fr"}));
  // Ending the wait lets everyone play what there is.
  set.AbortWait();
  EXPECT_TRUE(set.WaitAborted());
  out.clear();
  // Two listed subscribers less s0 leaves s1. The internal one was never part of this count.
  set.Delete(subs[0], out);
  EXPECT_EQ(set.Len(), 1u);
  set.Dispose();
  EXPECT_EQ(set.Len(), 0u);
}

TEST(SubscriberTest, PlayRefusalsAndTheStopReason) {
  FastTimings ft;
  testsupport::EngineLogCapture logs;
  RunTest([&]() -> asio::awaitable<void> {
    auto never = Sub();
    // Has to come back with a log entry instead of blocking, since there is no stream to play
    // from.
    co_await never->PlayBlock(PlayMode::FLV);
    EXPECT_TRUE(logs.Has("play before subscribe"));
    auto s = co_await LiveStream("live/refuse", "sd");
    // Subscribed to neither kind: nothing to play, and the subscriber stops.
    auto none = Sub([](auto& c) { c.SubAudio = c.SubVideo = false; });
    // Switching both kinds off does not fail the subscription itself; the refusal comes from
    // PlayBlock.
    CO_ASSERT(!co_await none->Subscribe("live/refuse"));
    co_await none->PlayBlock(PlayMode::Raw);
    EXPECT_TRUE(none->IsClosed());
    auto reason = none->StopReason();
    CO_ASSERT(!reason.empty());
    EXPECT_EQ(std::get<std::string>(reason[0].value), "play neither video nor audio");
    // Playing again on the closed subscriber must return as well, or the test would hang here.
    co_await none->PlayBlock(PlayMode::Raw);
    EXPECT_TRUE(logs.Has("play"));
    // subaudio off: never an audio reader, even with audio in the stream.
    auto noAudio = Sub([](auto& c) { c.SubAudio = false; });
    CO_ASSERT(!co_await noAudio->Subscribe("live/refuse"));
    EXPECT_FALSE(noAudio->Player().AudioReader);
    EXPECT_TRUE(noAudio->Player().VideoReader);
    s->Close();
    co_await WaitUntil([&] { return s->IsClosed(); });
    // Nothing stopped this subscriber directly, so its closed state comes from closing the stream.
    EXPECT_TRUE(noAudio->IsClosed());  // SEclose stops subscribers
  });
}

namespace {
// Keeps the size of each write that reaches it and not the bytes, which shows how a BufferedWriter
// in front groups its writes.
class CountingWriter : public AsyncWriter {
 public:
  asio::awaitable<util::Error> WriteBuffers(std::span<const asio::const_buffer> bufs) override {
    // buffer_size adds up the whole span, so a write made of several buffers is one entry.
    sizes.push_back(asio::buffer_size(bufs));
    co_return util::Error();
  }
  std::vector<size_t> sizes;
};
}  // namespace

TEST(SubscriberTest, WriteBufferOfSetIO) {
  struct Case {
    const char* name;
    int size;
    size_t existing;  // an existing buffered writer of that size (0: none)
    bool wrapped;
  };
  const Case cases[] = {
      {"no buffer", 0, 0, false},
      {"buffer", 4096, 0, true},
      {"large enough buffer kept", 4096, 8192, false},
      {"too small buffer wrapped", 4096, 1024, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sub = Sub([&](auto& cfg) { cfg.WriteBufferSize = c.size; });
    auto sink = std::make_shared<CountingWriter>();
    std::shared_ptr<AsyncWriter> given = sink;
    if (c.existing) given = std::make_shared<BufferedWriter>(sink, c.existing);
    sub->SetIO(given);
    // Compares pointers: an unwrapped writer must be the very object given, not an equal copy.
    EXPECT_EQ(sub->Writer != given, c.wrapped);
    if (c.wrapped) {
      auto* b = dynamic_cast<BufferedWriter*>(sub->Writer.get());
      ASSERT_TRUE(b);
      // The new buffer has the configured size: with an existing 1024 and a setting of 4096 the
      // outer writer reports 4096.
      EXPECT_EQ(b->Size(), size_t(c.size));
    }
  }
  // Small writes are gathered; one at least as large as the buffer goes through.
  auto sink = std::make_shared<CountingWriter>();
  BufferedWriter b(sink, 100);
  std::vector<uint8_t> small(30), big(150);
  // The lambda captures nothing and gets references as parameters, so the coroutine relies only on
  // locals that outlive RunSync.
  util::RunSync([](BufferedWriter& b, std::vector<uint8_t>& small, std::vector<uint8_t>& big) -> asio::awaitable<void> {
    asio::const_buffer s1(small.data(), small.size()), s2(big.data(), big.size());
    for (int i = 0; i < 3; ++i) co_await b.WriteBuffers(std::span<const asio::const_buffer>(&s1, 1));
    co_await b.WriteBuffers(std::span<const asio::const_buffer>(&s1, 1));  // would pass 100: flush first
    co_await b.WriteBuffers(std::span<const asio::const_buffer>(&s2, 1));
    co_await b.Flush();
  }(b, small, big));
  // Three writes of 30 gather to 90. The fourth would make 120, so 90 goes out and 30 stays. The
  // 150 does not fit the buffer of 100: the waiting 30 leaves first to keep the order, then 150
  // passes straight through. The final Flush finds nothing and adds no entry.
  EXPECT_EQ(sink->sizes, (std::vector<size_t>{90, 30, 150}));
}

TEST(SubscriberTest, PulsesEveryPulseInterval) {
  FastTimings ft(10s);
  auto& eng = EngineConfig();
  // The reference reaches the shared engine configuration, so the old interval is saved for the
  // tests that follow.
  const auto saved = eng.PulseInterval;
  eng.PulseInterval = 20ms;
  RunTest([]() -> asio::awaitable<void> {
    auto s = co_await LiveStream("live/pulse", "sd");
    auto sub = Sub();
    CO_ASSERT(!co_await sub->Subscribe("live/pulse"));
    sub->SubPulse();
    // At 20 ms apart, three pulses need about 60 ms; one pulse alone would not prove that they
    // repeat.
    EXPECT_TRUE(co_await WaitUntil([&] { return sub->events.Count("PulseEvent") >= 3; }));
    s->Close();
    co_await WaitUntil([&] { return s->IsClosed(); });
  });
  // Restored outside the coroutine, so it also happens when a CO_ASSERT ends the coroutine early.
  eng.PulseInterval = saved;
}

TEST(SubscriberTest, AdmittedAgainFollowsTheNewStreamsTracks) {
  FastTimings ft;
  RunTest([]() -> asio::awaitable<void> {
    auto first = co_await LiveStream("live/again", "sd");
    auto sub = Sub();
    CO_ASSERT(!co_await sub->Subscribe("live/again"));
    auto oldVideo = sub->Player().Video;
    CO_ASSERT(oldVideo);
    first->Close();
    // Both must be closed before the path is published again, so that the subscriber's next
    // Subscribe starts from a finished session.
    CO_ASSERT(co_await WaitUntil([&] { return first->IsClosed() && sub->IsClosed(); }));
    auto second = co_await LiveStream("live/again", "sd");
    // first is still held here, so the new stream cannot have reused its address and the
    // comparison means something.
    CO_ASSERT(second != first);
    CO_ASSERT(!co_await sub->Subscribe("live/again"));
    EXPECT_FALSE(sub->IsClosed());  // a fresh context
    auto player = sub->Player();
    CO_ASSERT(player.Video);
    EXPECT_NE(player.Video, oldVideo);
    EXPECT_EQ(player.Video, second->Tracks.Get("sd"));
    // Subscribing to the same stream again keeps one entry.
    CO_ASSERT(!co_await sub->Subscribe("live/again"));
    EXPECT_EQ(second->Subscribers.Len(), 1u);
    second->Close();
    co_await WaitUntil([&] { return second->IsClosed(); });
  });
}
