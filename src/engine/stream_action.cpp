// Applying an action of the stream state machine and the effects of the state it leads to.
#include "engine/engine.h"
#include "engine/held_event.h"
#include "engine/publisher.h"
#include "engine/pull_push.h"
#include "engine/stream.h"
#include "engine/subscriber.h"

namespace engine {

namespace {
using SteadyClock = std::chrono::steady_clock;

// The event keeps its stream until the bus is done with it.
template <class E>
std::shared_ptr<Held<E>> MakeStateEvent(const char* name, Stream* s, StreamAction a, StreamState from) {
  auto e = MakeHeld<E>(name);
  // Target is a raw pointer; the entry in keep on the next line is what makes it valid for as long
  // as the event lives.
  e->Target = s;
  e->keep.push_back(s->shared_from_this());
  e->Action = int(a);
  e->From = int(from);
  return e;
}
}  // namespace

void Stream::SetTracksOffline() {
  Tracks.Range([](const std::string&, const std::shared_ptr<common::Track>& t) {
    t->SetState(common::TrackState::Offline);
  });
}

void Stream::DisposeTracks() {
  // A track with no owner is disposed, and so is one owned by the current publisher. A track whose
  // owner is another publisher is left alone; with no publisher set, just the ownerless ones go.
  auto pub = GetPublisher();
  Tracks.Range([&](const std::string&, const std::shared_ptr<common::Track>& t) {
    auto owner = t->GetPublisher();
    if (!owner || (pub && PublisherLink::Owner(owner) == pub)) t->Dispose();
  });
}

asio::awaitable<bool> Stream::Action(StreamAction a) {
  const StreamState from = State();
  // A pair without a transition leaves state, history and timer as they were. HandlePublish relies
  // on this false to put the earlier publisher back.
  auto next = StreamFSM(from, a);
  if (!next) {
    Logger.Debug("wrong action", {log::Str("action", std::string(ActionName(a)))});
    co_return false;
  }
  auto t0 = SteadyClock::now();
  bool first;
  {
    std::lock_guard lk(mu_);
    history_.push_back(StreamHistoryEntry{std::chrono::system_clock::now(), a, from});
    // True for the first accepted action alone. Publish, TrackAvailable, Timeout, Publish makes
    // four entries, so the second Publish posts SErepublish instead of SEpublish.
    first = history_.size() == 1;
  }
  state_.store(*next, std::memory_order_release);
  Logger.Info(std::string(StateName(from)) + "->" + std::string(StateName(*next)),
              {log::Str("action", std::string(ActionName(a)))});
  auto pub = GetPublisher();
  std::shared_ptr<StateEvent> ev;
  switch (*next) {
    case StreamState::WaitPublish: {
      auto e = MakeStateEvent<SEwaitPublish>("SEwaitPublish", this, a, from);
      e->Publisher = pub.get();
      e->keep.push_back(pub);
      ev = e;
      // The wait comes from the publisher if it sets one, else from a picked subscriber, else from
      // LostWait. When it runs out, OnTimer closes the stream.
      auto wait = pub ? pub->GetConfig().WaitCloseTimeout : std::chrono::nanoseconds(0);
      SetTracksOffline();
      // Tells every subscriber (waiting ones fail with ErrPublisherLost).
      Subscribers.OnPublisherLost(*e);
      if (Subscribers.Len() > 0) {
        if (wait == std::chrono::nanoseconds(0)) {
          if (auto any = Subscribers.Pick()) wait = any->GetConfig().WaitTimeout;
        }
      } else if (wait == std::chrono::nanoseconds(0)) {
        wait = Timings().LostWait;
      }
      ArmTimer(wait);
      Logger.Debug("wait publisher", {log::Dur("wait timeout", wait)});
      break;
    }
    case StreamState::WaitTrack:
      if (first) {
        ev = MakeStateEvent<SEpublish>("SEpublish", this, a, from);
      } else {
        ev = MakeStateEvent<SErepublish>("SErepublish", this, a, from);
      }
      ArmTimer(Timings().HeartBeat);
      break;
    case StreamState::Publishing: {
      ev = MakeStateEvent<SEtrackAvaliable>("SEtrackAvaliable", this, a, from);
      // Events gathered in bus_ here go out in FlushBus below, ahead of ev.
      Subscribers.SendInviteTrack(bus_);
      Subscribers.Broadcast(*ev);
      if (auto* puller = dynamic_cast<Puller*>(pub.get())) puller->OnConnected();
      // Also reached from WaitClose by FirstEnter, where the heartbeat replaces the pending close
      // timer.
      ArmTimer(Timings().HeartBeat);
      break;
    }
    case StreamState::WaitClose: {
      ev = MakeStateEvent<SEwaitClose>("SEwaitClose", this, a, from);
      auto cfg = TimeoutConfig();
      // With IdleTimeout 0 and DelayCloseTimeout 5s the stream closes after 5s; a FirstEnter
      // before that returns it to Publishing.
      ArmTimer(cfg.IdleTimeout > std::chrono::nanoseconds(0) ? cfg.IdleTimeout : cfg.DelayCloseTimeout);
      break;
    }
    case StreamState::Closed:
      ev = MakeStateEvent<SEclose>("SEclose", this, a, from);
      // The stream leaves the registry before its parts are disposed, and SEclose is broadcast
      // while the subscribers are still in place to receive it.
      AllStreams().CompareAndDelete(Path, shared_from_this());
      StopTimer();
      Subscribers.Broadcast(*ev);
      DisposeTracks();
      Subscribers.Dispose();
      break;
  }
  const auto slow = Timings().SlowStep;
  const log::Field action{"action", std::string(ActionName(a))};
  if (SteadyClock::now() - t0 > slow) Logger.Warn("action timeout", {action, log::Dur("cost", SteadyClock::now() - t0)});
  co_await FlushBus();
  co_await PostEvent(ev);
  // Costs are counted from t0, so a slow first step shows up in the later warnings too.
  if (SteadyClock::now() - t0 > slow) {
    Logger.Warn("action timeout after eventbus", {action, log::Dur("cost", SteadyClock::now() - t0)});
  }
  if (pub) {
    // Each case of the switch sets ev, so it is not null here. On Publish this is already the new
    // publisher, since HandlePublish sets it before calling Action.
    pub->OnEvent(*ev);
    if (SteadyClock::now() - t0 > slow) {
      Logger.Warn("action timeout after send to publisher", {action, log::Dur("cost", SteadyClock::now() - t0)});
    }
  }
  co_return true;
}

}  // namespace engine
