// The stream state machine driven through publishers, subscribers and tracks, with short
// timeouts.
#include "engine/engine.h"
#include "engine/pull_push.h"
#include "engine/stream_errors.h"
#include "stream_test_util.h"
#include "support/engine_log_capture.h"

#include <gtest/gtest.h>

#include <thread>

using namespace engine;
using namespace streamtest;

namespace {

// Compares the state at the moment of polling and gives false on timeout, without failing the test
// itself. A state the stream has already left goes unnoticed, which is why the tests read
// SEHistory for past steps.
asio::awaitable<bool> WaitState(const std::shared_ptr<Stream>& s, StreamState st,
                                std::chrono::milliseconds d = 3s) {
  co_return co_await WaitUntil([&] { return s->State() == st; }, d);
}

// Adds stand-in video and audio tracks; the stream goes live.
asio::awaitable<void> GoLive(const std::shared_ptr<Stream>& s) {
  // Both kinds are added because a stream with video alone stays in WaitTrack until a heartbeat,
  // as VideoOnlyPublisherGoesLiveAtFirstHeartbeat shows.
  EXPECT_TRUE(co_await AddFakeTracks(s));
  EXPECT_TRUE(co_await WaitState(s, StreamState::Publishing));
}

// Accepts a null stream, so a test whose admission failed can still run its cleanup without a
// crash.
asio::awaitable<void> CloseAndWait(const std::shared_ptr<Stream>& s) {
  if (!s) co_return;
  s->Close();
  EXPECT_TRUE(co_await WaitState(s, StreamState::Closed));
}

}  // namespace

TEST(StreamLifecycleTest, SubscriberAloneClosesAfterWaitTimeout) {
  FastTimings ft;
  RunTest([]() -> asio::awaitable<void> {
    auto sub = NewSubscriber([](auto& c) { c.WaitTimeout = 120ms; });
    auto t0 = std::chrono::steady_clock::now();
    // With no publisher on the path, Subscribe itself creates the stream and stays suspended until
    // that stream gives up, so its return marks the end of the wait.
    auto err = co_await sub->Subscribe("live/alone");
    EXPECT_TRUE(err.Is(ErrStreamIsClosed)) << err.text();
    // The bound is 100 ms for a 120 ms timeout, which leaves some slack for timer and clock
    // differences.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
    EXPECT_FALSE(AllStreams().Has("live/alone"));
    CO_ASSERT(sub->GetStream());
    EXPECT_TRUE(sub->GetStream()->IsShutdown() == false);  // given up waiting: "timeout" from WaitPublish
    EXPECT_EQ(sub->GetStream()->SEHistory().back().Action, StreamAction::Timeout);
  });
}

TEST(StreamLifecycleTest, VideoOnlyPublisherGoesLiveAtFirstHeartbeat) {
  // The 80 ms heartbeat leaves room to see WaitTrack after the video track is added; with a very
  // short one the stream could be live before that check.
  FastTimings ft(80ms);
  RunTest([]() -> asio::awaitable<void> {
    auto pub = NewPublisher();
    EXPECT_FALSE(co_await pub->Publish("live/vonly"));
    auto s = pub->GetStream();
    EXPECT_EQ(s->State(), StreamState::WaitTrack);
    EXPECT_FALSE(co_await s->AddTrackAwait(std::make_shared<FakeMedia>(common::TrackKind::Video, "h264")));
    EXPECT_EQ(s->State(), StreamState::WaitTrack);  // audio is still expected
    EXPECT_TRUE(co_await WaitState(s, StreamState::Publishing));
    auto h = s->SEHistory();
    // Creating the stream leaves no entry. The two are the publish, which led to WaitTrack, and
    // the tracks becoming available, which led to Publishing.
    CO_ASSERT(h.size() == 2u);
    EXPECT_EQ(h[1].Action, StreamAction::TrackAvailable);
    EXPECT_EQ(pub->events.Count("SEpublish"), 1u);
    EXPECT_EQ(pub->events.Count("SEtrackAvaliable"), 1u);
    co_await CloseAndWait(s);
    EXPECT_TRUE(pub->IsClosed());  // SEclose stops the publisher
    EXPECT_TRUE(s->IsShutdown());
  });
}

TEST(StreamLifecycleTest, PublisherLostWaitsForSubscribersAndRepublishKeepsTracks) {
  FastTimings ft(40ms);
  RunTest([]() -> asio::awaitable<void> {
    const size_t k = ClipKeyIndex(0);
    CO_ASSERT(k + 8 < Clip().size());
    auto pub1 = NewPublisher();
    EXPECT_FALSE(co_await pub1->Publish("live/lost"));
    auto s = pub1->GetStream();
    // The end index is exclusive: this writes everything up to the first key frame and the seven
    // tags after it, enough for both tracks to exist.
    WriteTags(*pub1, 0, k + 8);
    EXPECT_TRUE(co_await WaitState(s, StreamState::Publishing));
    auto video = pub1->VideoTrack;
    auto audio = pub1->AudioTrack;
    CO_ASSERT(video && audio);
    // The 2 s wait timeouts must outlast the 150 ms pause below, or the stream would close before
    // the second publisher comes.
    auto sub1 = NewSubscriber([](auto& c) { c.WaitTimeout = 2s; });
    auto sub2 = NewSubscriber([](auto& c) { c.WaitTimeout = 2s; });
    EXPECT_FALSE(co_await sub1->Subscribe("live/lost"));
    EXPECT_FALSE(co_await sub2->Subscribe("live/lost"));
    pub1->Stop({log::Str("reason", "gone")});
    // Stop does not change the stream's state at once; a heartbeat, here 40 ms apart, finds the
    // publisher gone.
    EXPECT_TRUE(co_await WaitState(s, StreamState::WaitPublish));
    EXPECT_EQ(video->GetState(), common::TrackState::Offline);
    EXPECT_EQ(sub1->events.Count("SEwaitPublish"), 1u);
    // Within the subscribers' wait timeout a new publisher takes over.
    co_await Sleep(150ms);
    // The pause covers several heartbeats, so this also shows that a heartbeat does not end the
    // wait early.
    EXPECT_EQ(s->State(), StreamState::WaitPublish);
    auto pub2 = NewPublisher();
    EXPECT_FALSE(co_await pub2->Publish("live/lost"));
    EXPECT_EQ(pub2->GetStream(), s);
    // pub2 has written nothing yet: the tracks were handed over during Publish. They must be the
    // same objects, as the stream's subscribers were admitted with these.
    EXPECT_EQ(pub2->VideoTrack, video);
    EXPECT_EQ(pub2->AudioTrack, audio);
    EXPECT_EQ(pub2->events.Count("SErepublish"), 1u);
    // The taken-over tracks answer to the new publisher.
    EXPECT_EQ(PublisherLink::Owner(video->GetPublisher()), pub2);
    // Writing starts at a key frame so that the video can be decoded from there. It repeats tags
    // already sent by pub1, with 400 as the offset argument.
    WriteTags(*pub2, k, k + 8, 400);
    EXPECT_TRUE(co_await WaitState(s, StreamState::Publishing));
    EXPECT_EQ(video->GetState(), common::TrackState::Online);
    co_await CloseAndWait(s);
  });
}

TEST(StreamLifecycleTest, PublisherLostWithoutSubscriberClosesSoon) {
  // A heartbeat finds the publisher gone; the close must not wait for the next one. The heartbeat
  // is long so that a loaded machine cannot stretch an immediate close to its length.
  static constexpr auto kHeartbeat = 3s;
  FastTimings ft(kHeartbeat);
  RunTest([]() -> asio::awaitable<void> {
    auto pub = NewPublisher();
    EXPECT_FALSE(co_await pub->Publish("live/lost0"));
    auto s = pub->GetStream();
    co_await GoLive(s);
    pub->Stop();
    // Up to 3 s can pass before the heartbeat notices the loss, so WaitState's default limit of 3
    // s would be too tight.
    EXPECT_TRUE(co_await WaitState(s, StreamState::Closed, 10s));
    auto h = s->SEHistory();
    CO_ASSERT(h.size() >= 2u);
    EXPECT_EQ(h[h.size() - 2].From, StreamState::Publishing);
    EXPECT_EQ(h[h.size() - 2].Action, StreamAction::Timeout);
    // Measured between the two history entries, from losing the publisher to closing. Counting
    // from Stop would include the wait for the heartbeat and prove nothing.
    EXPECT_LT(h.back().Time - h[h.size() - 2].Time, kHeartbeat);
    EXPECT_EQ(h.back().From, StreamState::WaitPublish);
    EXPECT_EQ(h.back().Action, StreamAction::Timeout);
  });
}

TEST(StreamLifecycleTest, LastLeaveAndFirstEnter) {
  FastTimings ft(30ms);
  // delayClose is the publisher's DelayCloseTimeout, and want is the state expected once that time
  // has passed.
  struct Case {
    const char* name;
    std::chrono::milliseconds delayClose;
    bool resubscribe;
    StreamState want;
  };
  const Case cases[] = {
      {"no delay: the state stays", 0ms, false, StreamState::Publishing},
      {"delay: closes after it", 150ms, false, StreamState::Closed},
      {"delay: a subscriber arrives in time", 400ms, true, StreamState::Publishing},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own path, so a stream left by a failed case cannot be picked up by the
    // next one.
    std::string path = "live/leave" + std::to_string(n++);
    RunTest([&]() -> asio::awaitable<void> {
      auto pub = NewPublisher([&](auto& p) { p.DelayCloseTimeout = c.delayClose; });
      EXPECT_FALSE(co_await pub->Publish(path));
      auto s = pub->GetStream();
      co_await GoLive(s);
      auto sub = NewSubscriber();
      EXPECT_FALSE(co_await sub->Subscribe(path));
      EXPECT_EQ(s->Subscribers.Len(), 1u);
      sub->Stop();
      EXPECT_TRUE(co_await WaitUntil([&] { return s->Subscribers.Len() == 0; }));
      if (c.delayClose > 0ms) {
        // A zero delay skips this state altogether; with a delay the stream stays here until the
        // timeout or a new subscriber.
        EXPECT_TRUE(co_await WaitState(s, StreamState::WaitClose));
      }
      if (c.resubscribe) {
        EXPECT_FALSE(co_await NewSubscriber()->Subscribe(path));
        // Subscribe returns after the stream has left WaitClose, so the entry can be read without
        // polling.
        EXPECT_EQ(s->SEHistory().back().Action, StreamAction::FirstEnter);
      }
      if (c.want == StreamState::Closed) {
        EXPECT_TRUE(co_await WaitState(s, StreamState::Closed));
        // Not before the delay: from entering WaitClose to its timeout.
        auto h = s->SEHistory();
        CO_ASSERT(h.size() >= 2u);
        EXPECT_EQ(h.back().From, StreamState::WaitClose);
        EXPECT_EQ(h.back().Action, StreamAction::Timeout);
        EXPECT_EQ(h[h.size() - 2].Action, StreamAction::LastLeave);
        // The history's own times are compared, so the delay of polling for Closed does not count
        // towards the result.
        EXPECT_GE(h.back().Time - h[h.size() - 2].Time, c.delayClose);
      } else {
        // Nothing may happen: give a timer that should not exist time to fire. (Load can only
        // make this pass more easily, never fail.)
        co_await Sleep(c.delayClose + 100ms);
        // In the resubscribe case the sleep is 400 + 100 = 500 ms, past the moment when the
        // cancelled close would have come.
        EXPECT_EQ(s->State(), c.want);
        co_await CloseAndWait(s);
      }
    });
  }
}

TEST(StreamLifecycleTest, IdleTimeoutWithoutSubscribers) {
  FastTimings ft(30ms);
  RunTest([]() -> asio::awaitable<void> {
    auto pub = NewPublisher([](auto& p) { p.IdleTimeout = 120ms; });
    EXPECT_FALSE(co_await pub->Publish("live/idle"));
    auto s = pub->GetStream();
    co_await GoLive(s);
    EXPECT_TRUE(co_await WaitState(s, StreamState::WaitClose));
    // The idle time cannot have run out sooner than 120 ms after the stream's start. Heartbeats
    // and polling may add to that, so there is no upper bound.
    EXPECT_GE(std::chrono::steady_clock::now() - s->GetStartTime(), 120ms);
    EXPECT_TRUE(co_await WaitState(s, StreamState::Closed));
    auto h = s->SEHistory();
    // Nobody ever subscribed, yet the idle timeout takes the same action as the last subscriber
    // leaving, so both ways of closing share WaitClose.
    EXPECT_EQ(h[h.size() - 2].Action, StreamAction::LastLeave);
    EXPECT_TRUE(s->IsShutdown());  // "timeout" out of WaitClose
  });
}

TEST(StreamLifecycleTest, RepublishKickAndDuplicate) {
  FastTimings ft;
  RunTest([]() -> asio::awaitable<void> {
    auto pub = NewPublisher();
    EXPECT_FALSE(co_await pub->Publish("live/pubs"));
    auto s = pub->GetStream();
    co_await GoLive(s);
    // The same publisher again: tracks go offline, no kick.
    EXPECT_FALSE(co_await pub->Publish("live/pubs"));
    EXPECT_EQ(s->Tracks.Get("h264")->GetState(), common::TrackState::Offline);
    EXPECT_EQ(pub->events.Count("SEKick"), 0u);
    EXPECT_FALSE(pub->IsClosed());
    // Another one without kickexist: refused, the first stays.
    auto dup = NewPublisher();
    auto err = co_await dup->Publish("live/pubs");
    EXPECT_TRUE(err.Is(ErrDuplicatePublish)) << err.text();
    // The refused attempt must leave the stream's publisher as it was; the kick below relies on
    // pub still being in place.
    EXPECT_EQ(s->GetPublisher(), pub);
    // With kickexist: the first is kicked and closes, the second is admitted.
    auto kicker = NewPublisher([](auto& p) { p.KickExist = true; });
    EXPECT_FALSE(co_await kicker->Publish("live/pubs"));
    EXPECT_EQ(pub->events.Count("SEKick"), 1u);
    // No polling is needed: the kicked publisher has closed by the time the new one's Publish
    // returns.
    EXPECT_TRUE(pub->IsClosed());
    EXPECT_EQ(s->GetPublisher(), kicker);
    co_await CloseAndWait(s);
  });
}

TEST(StreamLifecycleTest, ClosedStreamRefusesAndPathIsReused) {
  FastTimings ft;
  RunTest([]() -> asio::awaitable<void> {
    auto pub = NewPublisher();
    EXPECT_FALSE(co_await pub->Publish("live/reuse"));
    auto s = pub->GetStream();
    co_await CloseAndWait(s);
    s->Close();  // nothing happens
    // The entries are the publish and the first close. A second Close must not add another.
    EXPECT_EQ(s->SEHistory().size(), 2u);
    auto t = std::make_shared<FakeMedia>(common::TrackKind::Video, "h264");
    EXPECT_TRUE((co_await s->AddTrackAwait(t)).Is(ErrStreamIsClosed));
    // Starts as an error that cannot match, so the check below also fails when the callback is not
    // called at all.
    util::Error got = util::Error("not called");
    s->AddTrack(t, [&](util::Error e) { got = e; });
    EXPECT_TRUE(got.Is(ErrStreamIsClosed));  // at once
    // A closed stream accepts no further action and reports that with false.
    EXPECT_FALSE(co_await s->Receive(StreamAction::Close));
    auto pub2 = NewPublisher();
    EXPECT_FALSE(co_await pub2->Publish("live/reuse"));
    EXPECT_NE(pub2->GetStream(), s);
    // The path gets a fresh stream with a higher ID, which tells the two apart although their
    // paths are equal.
    EXPECT_GT(pub2->GetStream()->ID, s->ID);
    co_await CloseAndWait(pub2->GetStream());
  });
}

TEST(StreamLifecycleTest, TrackMuteAndTakenName) {
  FastTimings ft;
  RunTest([]() -> asio::awaitable<void> {
    auto pub = NewPublisher([](auto& p) { p.PubAudio = false; });
    EXPECT_FALSE(co_await pub->Publish("live/mute"));
    auto s = pub->GetStream();
    auto err = co_await s->AddTrackAwait(std::make_shared<FakeMedia>(common::TrackKind::Audio, "aac"));
    // Refusal comes from the publisher's own PubAudio setting, before the track can count towards
    // going live.
    EXPECT_TRUE(err.Is(ErrTrackMute));
    EXPECT_FALSE(co_await s->AddTrackAwait(std::make_shared<FakeMedia>(common::TrackKind::Video, "h264")));
    // With audio off the video track alone makes the stream live.
    EXPECT_EQ(s->State(), StreamState::Publishing);
    err = co_await s->AddTrackAwait(std::make_shared<FakeMedia>(common::TrackKind::Video, "h264"));
    // Track names are unique within a stream: the second h264 is turned down and the first stays.
    EXPECT_TRUE(err.Is(ErrBadTrackName));
    co_await CloseAndWait(s);
  });
}

TEST(StreamLifecycleTest, AdmissionPathRules) {
  FastTimings ft;
  RunTest([]() -> asio::awaitable<void> {
    // A path needs at least two parts; a lone "live" leaves no stream name.
    EXPECT_TRUE((co_await NewPublisher()->Publish("live")).Is(ErrBadStreamName));
    auto bad = co_await NewPublisher()->Publish("live/%zz");
    EXPECT_EQ(bad.text(), "parse \"live/%zz\": invalid URL escape \"%zz\"");
    // The path is parsed before a stream is made for it, so a malformed one leaves no entry
    // behind.
    EXPECT_FALSE(AllStreams().Has("live/%zz"));
    auto pub = NewPublisher();
    // The query is split off the path. Its bufferTime ends up both in this publisher's config and,
    // as text, in Args.
    EXPECT_FALSE(co_await pub->Publish("live/test?bufferTime=2s"));
    auto s = pub->GetStream();
    EXPECT_EQ((co_await NewPublisher()->Publish("/live/test/")), ErrDuplicatePublish);  // the same stream
    EXPECT_EQ(s->Path, "live/test");
    // AppName is what lies between the first and the last part: empty for live/test, "a" for
    // live/a/b.
    EXPECT_EQ(s->AppName, "");
    EXPECT_EQ(s->StreamName, "test");
    EXPECT_EQ(pub->GetConfig().BufferTime, 2s);
    EXPECT_EQ(ArgValue(pub->Args, "bufferTime"), "2s");
    EXPECT_EQ(pub->Type, "TestPublisher");
    auto pub2 = NewPublisher();
    // A value that does not parse as a duration is not a reason to refuse: the publisher is
    // admitted and its BufferTime reads 0.
    EXPECT_FALSE(co_await pub2->Publish("live/a/b?bufferTime=nonsense"));
    EXPECT_EQ(pub2->GetStream()->AppName, "a");
    EXPECT_EQ(pub2->GetStream()->StreamName, "b");
    EXPECT_EQ(pub2->GetConfig().BufferTime, 0s);
    co_await CloseAndWait(s);
    co_await CloseAndWait(pub2->GetStream());
  });
}

namespace {
// Connect and Pull succeed without doing anything, because the test needs just the Puller type,
// which admission treats differently from a plain publisher.
class KeyedPuller : public Puller {
 public:
  asio::awaitable<util::Error> Connect() override { co_return util::Error(); }
  asio::awaitable<util::Error> Pull() override { co_return util::Error(); }
};
}  // namespace

TEST(StreamLifecycleTest, AuthenticationAtAdmission) {
  FastTimings ft;
  auto& eng = EngineConfig();
  // EnableAuth belongs to the shared engine config, so the old value is put back at the end for
  // the tests that follow.
  const bool saved = eng.EnableAuth;
  eng.EnableAuth = true;
  RunTest([]() -> asio::awaitable<void> {
    auto pub = NewPublisher();
    // This publisher sets no Key of its own and is admitted with authentication switched on.
    EXPECT_FALSE(co_await pub->Publish("live/auth"));
    // The parameter is generic because the same lambda sets the key on subscribe and on publish
    // configs.
    auto keyed = [](auto& c) { c.Key = "secret-key"; };
    auto sub = NewSubscriber(keyed);
    auto err = co_await sub->Subscribe("live/auth?secret=00000000000000000000000000000000&expire=1");
    EXPECT_TRUE(err.Is(ErrAuth)) << err.text();
    auto inner = NewSubscriber([&](auto& c) {
      keyed(c);
      c.Internal = true;
      // It asks for neither audio nor video, as no track has been added to this stream.
      c.SubAudio = c.SubVideo = false;
    });
    EXPECT_FALSE(co_await inner->Subscribe("live/auth"));  // internal subscribers are not checked
    auto badPub = NewPublisher(keyed);
    EXPECT_TRUE((co_await badPub->Publish("live/auth2")).Is(ErrAuth));
    auto puller = std::make_shared<KeyedPuller>();
    puller->Config = EngineConfig().Publish;
    puller->Config->Key = "secret-key";
    EXPECT_FALSE(co_await puller->Publish("live/auth3"));  // pullers are not checked
    co_await CloseAndWait(pub->GetStream());
    co_await CloseAndWait(puller->GetStream());
    // The refused publisher may have left a stream on its path; if so, it is closed before the
    // test's runtime ends.
    if (auto s = AllStreams().Get("live/auth2")) co_await CloseAndWait(s);
  });
  eng.EnableAuth = saved;
}

TEST(StreamLifecycleTest, RacingCreatorsShareOneStream) {
  FastTimings ft;
  std::atomic<int> created{0};
  asio::io_context io;  // first: the streams' timers go before it
  std::vector<std::shared_ptr<Stream>> got(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // i is captured by value because the loop goes on changing it. Each thread writes its own
    // element of got, so the vector needs no lock, and join makes the results visible here.
    threads.emplace_back([&, i] {
      auto f = findOrCreateStream("live/race", 1s, io.get_executor());
      if (f.created) ++created;
      got[i] = f.stream;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  for (auto& s : got) EXPECT_EQ(s, got[0]);
  got[0]->Close();
  // Nothing has run on io until now, so no stream timer could fire during the race. The closing
  // work runs on this thread, for at most 2 s.
  io.run_for(2s);
  EXPECT_TRUE(got[0]->IsClosed());
  EXPECT_FALSE(AllStreams().Has("live/race"));
}

TEST(StreamLifecycleTest, HeartbeatTimeouts) {
  FastTimings ft(25ms);
  struct Case {
    const char* name;
    bool tracks;  // stand-in video and audio tracks written once
    bool pause;   // the stream is paused: the pause timeout applies
    std::chrono::milliseconds pauseTimeout;
    const char* log;
    StreamAction last;
  };
  // Unpaused streams get a pause timeout far beyond the wait for Closed: should it apply to
  // them, the wait fails.
  const Case cases[] = {
      {"no tracks past the publish timeout: close", false, false, 60s, "no tracks", StreamAction::Close},
      {"tracks not written within the timeout: publisher lost", true, false, 60s, "track timeout",
       StreamAction::Timeout},
      {"paused: the longer pause timeout holds", true, true, 400ms, "track timeout", StreamAction::Timeout},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture per case: "track timeout" is expected in two of them, and a line from the
    // earlier one must not satisfy the later.
    testsupport::EngineLogCapture logs;
    std::string path = "live/beat" + std::to_string(n++);
    RunTest([&]() -> asio::awaitable<void> {
      auto pub = NewPublisher([&](auto& p) {
        // With heartbeats 25 ms apart, a 60 ms timeout is noticed at about the third beat.
        p.PublishTimeout = 60ms;
        p.PauseTimeout = c.pauseTimeout;
      });
      CO_ASSERT(!co_await pub->Publish(path));
      auto s = pub->GetStream();
      // Paused before any track exists, so the shorter publish timeout has no chance to apply
      // first.
      if (c.pause) s->Pause();
      if (c.tracks) {
        auto v = std::make_shared<FakeMedia>(common::TrackKind::Video, "h264");
        auto a = std::make_shared<FakeMedia>(common::TrackKind::Audio, "aac");
        CO_ASSERT(!co_await s->AddTrackAwait(v));
        CO_ASSERT(!co_await s->AddTrackAwait(a));
        // One write and then silence: the timeout runs from here.
        v->Touch();
      }
      auto t0 = std::chrono::steady_clock::now();
      EXPECT_TRUE(co_await WaitState(s, StreamState::Closed, 10s));
      auto took = std::chrono::steady_clock::now() - t0;
      EXPECT_TRUE(logs.Has(c.log));
      auto h = s->SEHistory();
      bool seen = false;
      // The whole history is searched because more may follow. After a track timeout, for
      // instance, the stream passes through WaitPublish and closes from there.
      for (auto& e : h) seen |= e.Action == c.last;
      EXPECT_TRUE(seen);
      // Lasting 400 ms, well past the 60 ms publish timeout, shows which of the two limits was
      // used.
      if (c.pause) EXPECT_GE(took, c.pauseTimeout);
    });
  }
}
