// The stream task: one coroutine per stream, on the stream's strand, owning its state.
#include "engine/engine.h"
#include "engine/held_event.h"
#include "engine/publisher.h"
#include "engine/stream.h"
#include "engine/stream_errors.h"
#include "engine/subscriber.h"
#include "engine/util/task.h"

namespace engine {

namespace {
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    auto comma = s.find(',', start);
    // Without a further comma the count is huge and substr stops at the end of the text. Empty
    // items are kept: "a,,b" gives "a", "" and "b".
    out.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// The names a subscriber waits for, per kind: the request argument, else the settings list,
// else any track when the kind is subscribed, else nothing.
void InitWait(WaitTrackNames& w, const Args& args, const std::string& argName, const std::vector<std::string>& tracks,
              bool sub) {
  std::string arg = argName.empty() ? std::string() : ArgValue(args, argName);
  if (!arg.empty()) {
    w.Wait(SplitComma(arg));
  } else if (!tracks.empty()) {
    w.Wait(tracks);
  } else if (sub) {
    w.Wait();
  }
}
}  // namespace

void Stream::Start(std::chrono::nanoseconds waitTimeout) {
  // Before the task runs nothing else touches the timer.
  ArmTimer(waitTimeout);
  // Run holds a shared_ptr to the stream, so the stream lives at least as long as its task.
  util::SpawnDetached(strand_, Run(), "stream " + Path);
}

// The result of TrySend is not needed: callers set their flag first, and Run checks the flags
// after each request it handles, so a wake that finds the channel full loses nothing.
void Stream::Wake() { actionChan.TrySend(StreamWake{}); }

void Stream::ArmTimer(std::chrono::nanoseconds d) {
  // Re-arming cancels the pending wait, but a handler already queued can still run. The generation
  // tells them apart: if 5 was replaced by 6, a late handler stores 5 and RunDue ignores it.
  uint64_t gen = ++timer_gen_;
  timeout.expires_after(d);
  // A weak pointer, so that a pending timer does not keep the stream alive.
  std::weak_ptr<Stream> w = weak_from_this();
  timeout.async_wait([w, gen](util::error_code ec) {
    if (ec) return;
    if (auto s = w.lock()) {
      s->fired_gen_.store(gen);
      s->Wake();
    }
  });
}

void Stream::StopTimer() {
  // cancel() cannot recall a handler that is already queued; the new generation makes its result
  // stale.
  ++timer_gen_;
  timeout.cancel();
}

void Stream::ArmPulse() {
  auto interval = EngineConfig().PulseInterval;
  // A zero or negative interval would make the pulse due again at once, so it falls back to 5s.
  if (interval <= std::chrono::nanoseconds(0)) interval = 5s;
  pulse_.expires_after(interval);
  std::weak_ptr<Stream> w = weak_from_this();
  pulse_.async_wait([w](util::error_code ec) {
    if (ec) return;
    if (auto s = w.lock()) {
      s->pulse_due_.store(true);
      s->Wake();
    }
  });
}

// Takes requests one at a time until the stream is Closed, running due timers after each. Handlers
// run to their end before the next request is taken, including their waits on the bus, so a slow
// bus handler delays the whole stream.
asio::awaitable<void> Stream::Run() {
  auto self = shared_from_this();
  // The stream and its IOs hold each other: break that when the task ends, also when its runtime
  // stops and drops the task part-way (a close still under way), or both outlive everyone.
  struct Unlink {
    Stream& s;
    // unlink is declared after self and so destroyed before it, which means the stream still
    // exists here.
    ~Unlink() {
      s.pulse_subs_.clear();
      s.SetPublisher(nullptr);
    }
  } unlink{*this};
  {
    auto e = MakeHeld<SEcreate>("SEcreate");
    e->Target = this;
    e->keep.push_back(self);
    // Awaited before the first Recv, so SEcreate is posted before any request is handled.
    co_await PostEvent(e);
  }
  ArmPulse();
  const auto slow = Timings().SlowStep;
  while (!IsClosed()) {
    auto r = co_await actionChan.Recv();
    if (!r) break;
    auto t0 = SteadyClock::now();
    log::Field info{"action", std::string()};
    if (!std::holds_alternative<StreamWake>(*r)) {
      // The name is taken now because Handle moves the request away.
      info.value = std::string(std::visit(
          [](auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, StreamAction>) return "StreamAction " + std::string(ActionName(v));
            else if constexpr (std::is_same_v<T, PublisherPromise>) return "Publish";
            else if constexpr (std::is_same_v<T, SubscriberPromise>) return "Subscribe";
            else if constexpr (std::is_same_v<T, TrackPromise>) return "Track";
            else if constexpr (std::is_same_v<T, TrackRemoved>) return "TrackRemoved";
            else if constexpr (std::is_same_v<T, SubPulse>) return "SubPulse";
            else if constexpr (std::is_same_v<T, NoMoreTrack>) return "NoMoreTrack";
            else if constexpr (std::is_same_v<T, Unsubscribe>) return "Unsubscribe";
            else return "";
          },
          *r));
      co_await Handle(std::move(*r));
      co_await FlushBus();
      auto cost = SteadyClock::now() - t0;
      if (cost > slow) Logger.Warn("run timeout", {info, log::Dur("cost", cost)});
    }
    // Runs after requests as well as wakes, so a busy channel does not hold up the timer or the
    // pulse.
    if (!IsClosed()) co_await RunDue();
  }
  StopTimer();
  pulse_.cancel();
  auto reject = [this](StreamRequest r) { RejectClosed(r); };
  // Requests still queued are answered with ErrStreamIsClosed, so that their callers do not wait
  // for a task that has ended.
  co_await actionChan.CloseDrain(reject);
}

asio::awaitable<void> Stream::RunDue() {
  const auto slow = Timings().SlowStep;
  // A timer counts only if its generation is still the current one. fired_gen_ is cleared before
  // OnTimer, so a timer that is armed and fires during OnTimer is not wiped out.
  if (fired_gen_.load() == timer_gen_) {
    fired_gen_.store(0);
    auto t0 = SteadyClock::now();
    co_await OnTimer();
    co_await FlushBus();
    auto cost = SteadyClock::now() - t0;
    if (cost > slow) Logger.Warn("run timeout", {log::Str("state", std::string(StateName(State()))), log::Dur("cost", cost)});
  }
  // OnTimer may just have closed the stream, hence the second check. The pulse is re-armed after
  // it has run, so pulses do not pile up.
  if (!IsClosed() && pulse_due_.exchange(false)) {
    auto t0 = SteadyClock::now();
    OnPulse();
    ArmPulse();
    auto cost = SteadyClock::now() - t0;
    if (cost > slow) Logger.Warn("run timeout", {log::Str("type", "pulse"), log::Dur("cost", cost)});
  }
}

void Stream::OnPulse() {
  PulseEvent e;
  // One event on the stack serves all the receivers, so none may keep a reference to it. OnEvent
  // must not change pulse_subs_ while this loop walks it.
  for (auto& s : pulse_subs_) s->OnEvent(e);
}

asio::awaitable<void> Stream::FlushBus() {
  while (!bus_.empty()) {
    BusEvents events;
    // The list is swapped out before posting, because PostEvent may suspend and events added to
    // bus_ meanwhile would invalidate the iteration. The outer loop picks those up.
    events.swap(bus_);
    for (auto& e : events) co_await PostEvent(e);
  }
}

void Stream::RejectClosed(StreamRequest& r) {
  std::visit(
      [](auto& v) {
        using T = std::decay_t<decltype(v)>;
        // These three kinds carry a promise that someone may be waiting on; the other requests are
        // simply dropped.
        if constexpr (std::is_same_v<T, PublisherPromise> || std::is_same_v<T, SubscriberPromise> ||
                      std::is_same_v<T, TrackPromise>) {
          v.Reject(ErrStreamIsClosed);
        }
      },
      r);
}

// The heartbeat while the stream waits for tracks or publishes; any other state gives up.
asio::awaitable<void> Stream::OnTimer() {
  StreamState st = State();
  // Here the state is WaitPublish or WaitClose, and Timeout closes the stream from both.
  if (st != StreamState::WaitTrack && st != StreamState::Publishing) {
    Logger.Debug("timeout", {log::Str("state", std::string(StateName(st)))});
    co_await Action(StreamAction::Timeout);
    co_return;
  }
  // Gathered first, since deleting inside RangeAll would change the collection being walked.
  std::vector<std::shared_ptr<Subscriber>> closed;
  Subscribers.RangeAll([&](const std::shared_ptr<Subscriber>& s) {
    if (s->IsClosed()) closed.push_back(s);
  });
  for (auto& s : closed) {
    // An internal subscriber goes without a SubscriberLeave to the publisher and without
    // triggering LastLeave.
    if (s->IsInternal()) {
      Subscribers.Delete(s, bus_);
    } else {
      co_await OnSuberClose(s);
    }
  }
  // The last subscriber leaving may have moved the stream on (its own timer now runs).
  if (State() != st) co_return;
  auto cfg = TimeoutConfig();
  auto pub = GetPublisher();
  // NeverTimeout skips all the checks in this block: stale tracks, missing tracks, a closed
  // publisher and idling.
  if (!cfg.NeverTimeout) {
    auto limit = IsPause.load() ? cfg.PauseTimeout : cfg.PublishTimeout;
    bool lost = false;
    auto now = std::chrono::system_clock::now();
    // Data tracks are timed only when they are all the stream carries (a relay of raw input):
    // talkback beside media is sparse. A data track that never saw a write is no track at all,
    // so a source that never sends still times out.
    bool media = false;
    size_t carrying = 0;
    // A pass of its own, because the next one needs the answer before it meets its first data
    // track, whatever the order of the tracks.
    Tracks.Range([&](const std::string&, const std::shared_ptr<common::Track>& t) {
      if (t->Kind() != common::TrackKind::Data) media = true;
    });
    Tracks.Range([&](const std::string& name, const std::shared_ptr<common::Track>& t) {
      auto last = t->LastWriteTime();
      const bool data = t->Kind() == common::TrackKind::Data;
      if (!data || last != common::WallClock::time_point()) ++carrying;
      if (data && media) return;
      // A track without any write yet is not timed. With a limit of 10s, a last write 12s ago
      // marks the stream as lost and one 9s ago does not.
      if (last == common::WallClock::time_point() || now - last <= limit) return;
      Logger.Warn("track timeout", {log::Str("name", name), log::Dur("last writetime", now - last),
                                    log::Dur("timeout", limit)});
      lost = true;
    });
    if (!lost) {
      if (carrying == 0) {
        Logger.Warn("no tracks");
        // Measured from start_steady_, not from when the tracks went. Within the limit the stream
        // just carries on to its next heartbeat.
        if (SteadyClock::now() - start_steady_ > limit) {
          co_await Action(StreamAction::Close);
          co_return;
        }
      } else if (pub && pub->IsClosed()) {
        Logger.Warn("publish is closed", {log::Err(pub->Context().Cause()), log::Uint("ptr", pub->Identity())});
        lost = true;
        // Without audio or video tracks the stream closes outright. Otherwise the Timeout below
        // applies, which from Publishing leads to WaitPublish, where another publisher can take
        // over.
        if (Tracks.Audio.empty() && Tracks.Video.empty()) {
          co_await Action(StreamAction::Close);
          co_return;
        }
      }
    }
    if (lost) {
      co_await Action(StreamAction::Timeout);
      co_return;
    }
    // Covers a stream that has no subscribers and so may never see one leave. WaitClose then arms
    // IdleTimeout once more before closing.
    if (cfg.IdleTimeout > std::chrono::nanoseconds(0) && Subscribers.Len() == 0 &&
        SteadyClock::now() - start_steady_ > cfg.IdleTimeout) {
      co_await Action(StreamAction::LastLeave);
      co_return;
    }
  }
  // One heartbeat is as long as WaitTrack lasts: the stream goes on to Publishing even if an
  // expected audio or video track is missing, and waiting subscribers are released.
  if (State() == StreamState::WaitTrack) co_await Action(StreamAction::TrackAvailable);
  Subscribers.AbortWait();
  // Reached only when no early return was taken. Those returns follow an Action that has already
  // armed or stopped the timer, and arming here would override it.
  ArmTimer(Timings().HeartBeat);
}

asio::awaitable<void> Stream::Handle(StreamRequest r) {
  if (auto* a = std::get_if<StreamAction>(&r)) {
    co_await Action(*a);
  } else if (auto* p = std::get_if<PublisherPromise>(&r)) {
    co_await HandlePublish(std::move(*p));
  } else if (auto* s = std::get_if<SubscriberPromise>(&r)) {
    co_await HandleSubscribe(std::move(*s));
  } else if (auto* t = std::get_if<TrackPromise>(&r)) {
    co_await HandleTrack(std::move(*t));
  } else if (auto* rm = std::get_if<TrackRemoved>(&r)) {
    co_await HandleTrackRemoved(std::move(rm->Track));
  } else if (auto* sp = std::get_if<SubPulse>(&r)) {
    if (sp->Subscriber) pulse_subs_.push_back(sp->Subscriber);
  } else if (std::holds_alternative<NoMoreTrack>(r)) {
    Subscribers.AbortWait();
  } else if (auto* u = std::get_if<Unsubscribe>(&r)) {
    // Drops the subscriber from the pulse list even when the stream is closed; a subscriber added
    // twice is removed with both entries.
    std::erase(pulse_subs_, u->Subscriber);
    if (u->Subscriber && !IsClosed()) co_await OnSuberClose(u->Subscriber);
  }
}

asio::awaitable<void> Stream::HandleSubscribe(SubscriberPromise p) {
  if (IsClosed()) {
    p.Reject(ErrStreamIsClosed);
    co_return;
  }
  auto sub = p.Value();
  const config::Subscribe cfg = sub->GetConfig();
  // w is built around the promise and handed to Subscribers.Add; this function itself does nothing
  // but reject when the stream is closed.
  WaitTracks w(p);
  InitWait(w.audio, sub->Args, cfg.SubAudioArgName, cfg.SubAudioTracks, cfg.SubAudio);
  InitWait(w.video, sub->Args, cfg.SubVideoArgName, cfg.SubVideoTracks, cfg.SubVideo);
  // With no settings list and sub false, data tracks are waited for only when the request names
  // them.
  InitWait(w.data, sub->Args, cfg.SubDataArgName, {}, false);
  if (auto pub = GetPublisher()) {
    SubscriberEnter enter;
    enter.Subscriber = sub;
    pub->OnEvent(enter);
    // Existing tracks are offered first, so that the tests below deal with what is still missing.
    Tracks.Range([&](const std::string&, const std::shared_ptr<common::Track>& t) { w.Accept(t); });
    const bool publishing = State() == StreamState::Publishing;
    // The order matters: a kind that is not published ends its wait, a named track missing from a
    // publishing stream is invited, and only otherwise does an earlier AbortWait end the wait.
    // Without a publisher none of this runs and the waits stand.
    if (!PubAudio()) {
      w.audio.StopWait();
    } else if (publishing && w.audio.HasNames()) {
      w.audio.InviteTrack(sub, bus_);
    } else if (Subscribers.WaitAborted()) {
      w.audio.StopWait();
    }
    if (!PubVideo()) {
      w.video.StopWait();
    } else if (publishing && w.video.HasNames()) {
      w.video.InviteTrack(sub, bus_);
    } else if (Subscribers.WaitAborted()) {
      w.video.StopWait();
    }
  }
  Subscribers.Add(sub, w, bus_);
  // The subscriber has just been added, so a length of 1 means it found the stream empty.
  if (!sub->IsInternal() && Subscribers.Len() == 1 && State() == StreamState::WaitClose) {
    co_await Action(StreamAction::FirstEnter);
  }
}

asio::awaitable<void> Stream::HandlePublish(PublisherPromise p) {
  if (IsClosed()) {
    p.Reject(ErrStreamIsClosed);
    co_return;
  }
  auto pub = p.Value();
  // The old publisher and its timeouts are saved because the new one is installed before it is
  // known whether it may stay.
  auto old = GetPublisher();
  auto oldTimeouts = TimeoutConfig();
  const bool republish = old && pub == old;
  if (republish) {
    Logger.Info("republish");
    SetTracksOffline();
  }
  const bool kick = !republish && old && pub->GetConfig().KickExist;
  if (kick) {
    Logger.Warn("kick", {log::Str("old type", old->Type)});
    old->OnEvent(SEKick());
  }
  // Must come before Action, which reads the publisher to deliver the state event to it.
  SetPublisher(pub);
  const bool moved = co_await Action(StreamAction::Publish);
  // Action refuses Publish outside WaitPublish, but a republish or a kick is accepted all the
  // same. A second publisher without KickExist arriving in Publishing matches none of the three
  // and is turned away below.
  if (moved || republish || kick) {
    if (old && old != pub) {
      // TakeOver comes before Resolve, so the new publisher has taken over from the old one before
      // its caller is told of success.
      pub->TakeOver(*old);
      if (!kick) old->OnEvent(SEReplaced());
    }
    p.Resolve();
    co_return;
  }
  // The first publisher stays.
  {
    std::lock_guard lk(mu_);
    // Restored by hand, not through SetPublisher: with a null old publisher that would return
    // early and leave the rejected publisher's timeouts in place.
    publisher_ = old;
    timeouts_ = oldTimeouts;
  }
  Logger.Warn("duplicate publish");
  p.Reject(ErrDuplicatePublish);
}

void Stream::SetPublisher(std::shared_ptr<Publisher> p) {
  std::lock_guard lk(mu_);
  publisher_ = std::move(p);
  // Clearing the publisher keeps its last timeouts, so TimeoutConfig still has values to give.
  if (!publisher_) return;
  const config::Publish c = publisher_->GetConfig();
  timeouts_.PublishTimeout = c.PublishTimeout;
  timeouts_.DelayCloseTimeout = c.DelayCloseTimeout;
  timeouts_.IdleTimeout = c.IdleTimeout;
  timeouts_.PauseTimeout = c.PauseTimeout;
}

bool Stream::PubAudio() const {
  auto p = GetPublisher();
  // Without a publisher the engine-wide setting decides.
  return p ? p->GetConfig().PubAudio : config::Snapshot(EngineConfig().Publish.PubAudio);
}

bool Stream::PubVideo() const {
  auto p = GetPublisher();
  return p ? p->GetConfig().PubVideo : config::Snapshot(EngineConfig().Publish.PubVideo);
}

asio::awaitable<void> Stream::HandleTrack(TrackPromise p) {
  if (IsClosed()) {
    p.Reject(ErrStreamIsClosed);
    co_return;
  }
  // A track can arrive with no publish before it. The stream must first be in WaitTrack, since
  // TrackAvailable has no transition from WaitPublish.
  if (State() == StreamState::WaitPublish) co_await Action(StreamAction::Publish);
  auto t = p.Value();
  const bool video = t->Kind() == common::TrackKind::Video;
  const bool audio = t->Kind() == common::TrackKind::Audio;
  const bool pubAudio = PubAudio(), pubVideo = PubVideo();
  if ((video && !pubVideo) || (audio && !pubAudio)) {
    p.Reject(ErrTrackMute);
    co_return;
  }
  if (!Tracks.Add(t->GetName(), t)) {
    p.Reject(ErrBadTrackName);
    co_return;
  }
  p.Resolve();
  Subscribers.OnTrack(t);
  // The other kind will not be published, so subscribers have nothing more to wait for.
  if ((video && !pubAudio) || (audio && !pubVideo)) Subscribers.AbortWait();
  // Each kind must be present or not published: with audio off, the first main video track is
  // enough. In Publishing, Action finds no transition and changes nothing.
  if ((Tracks.MainVideo || !pubVideo) && (Tracks.MainAudio || !pubAudio)) {
    co_await Action(StreamAction::TrackAvailable);
  }
}

asio::awaitable<void> Stream::HandleTrackRemoved(std::shared_ptr<common::Track> t) {
  if (IsClosed() || !t) co_return;
  auto current = Tracks.Get(t->GetName());
  // A late removal must not take out a newer track of the same name.
  if (current != t) co_return;
  Tracks.Remove(t->GetName());
  Logger.Info("track -1", {log::Str("name", t->GetName())});
  TrackRemovedEvent e;
  e.Track = t;
  // Subscribers hear of the removal before the track is disposed.
  Subscribers.Broadcast(e);
  t->Dispose();
}

asio::awaitable<void> Stream::OnSuberClose(std::shared_ptr<Subscriber> s) {
  // Deleted first, so that Len() below no longer counts this subscriber.
  Subscribers.Delete(s, bus_);
  if (auto pub = GetPublisher()) {
    SubscriberLeave e;
    e.Subscriber = s;
    pub->OnEvent(e);
  }
  auto cfg = TimeoutConfig();
  // With both timeouts at zero the stream keeps running without subscribers. In WaitPublish,
  // LastLeave closes it at once.
  if ((cfg.DelayCloseTimeout > std::chrono::nanoseconds(0) || cfg.IdleTimeout > std::chrono::nanoseconds(0)) &&
      Subscribers.Len() == 0) {
    co_await Action(StreamAction::LastLeave);
  }
}

}  // namespace engine
