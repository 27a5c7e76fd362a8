/*
 * Keeps the subscribers of one stream in an internal and a public list, each entry with the tracks
 * it may still wait for. An entry added as waiting stays so until a track completes its wait, the
 * publisher is lost, waiting is aborted or the stream is disposed of. Events for the bus are
 * appended to the caller's out list, not sent from here. Changes to the lists take mu_ because
 * other tasks read them, while the promises are settled outside it.
 */
#include "engine/subscribers.h"

#include "engine/common/track.h"
#include "engine/engine.h"
#include "engine/held_event.h"
#include "engine/stream_errors.h"
#include "engine/subscriber.h"

#include <algorithm>
#include <map>

namespace engine {

void Subscribers::Init(log::Logger logger) {
  std::lock_guard lk(mu_);
  // Entries are dropped without settling their promises; Dispose is the call that fails those
  // still waiting.
  internal_.clear();
  public_.clear();
  waitAborted_ = false;
  logger_ = std::move(logger);
}

std::vector<Subscribers::Entry>& Subscribers::SetOf(const Subscriber& s) {
  return s.IsInternal() ? internal_ : public_;
}

void Subscribers::Add(const std::shared_ptr<Subscriber>& s, WaitTracks w, BusEvents& out) {
  bool waiting = w.NeedWait();
  size_t remains;
  bool internal = s->IsInternal();
  {
    std::lock_guard lk(mu_);
    auto& set = SetOf(*s);
    // A subscriber admitted again replaces its entry.
    auto it = std::find_if(set.begin(), set.end(), [&](const Entry& e) { return e.sub == s; });
    // Replacing in place keeps the subscriber's position and the count: admitting one of 3 again
    // logs remains as 3, not 4.
    if (it != set.end()) {
      *it = Entry{s, w, waiting};
    } else {
      set.push_back(Entry{s, w, waiting});
    }
    remains = set.size();
  }
  if (internal) {
    logger_.Info("innersuber +1", {log::Uint("remains", remains)});
  } else {
    logger_.Info("suber +1", {log::Uint("remains", remains)});
    if (EngineConfig().EnableSubEvent) {
      auto e = std::make_shared<SubscriberEvent>();
      e->Target = s;
      out.push_back(std::move(e));
    }
  }
  // Resolving comes last and outside mu_, so the task that awaits the promise goes on only once
  // its entry is in the set.
  if (!waiting) w.Promise.Resolve();
}

void Subscribers::Delete(const std::shared_ptr<Subscriber>& s, BusEvents& out) {
  s->ReleaseReaders();
  bool found = false, internal = false;
  size_t remains = 0;
  {
    std::lock_guard lk(mu_);
    // Searching both lists, not just SetOf(*s), finds the entry even if the subscriber's Internal
    // setting has changed since Add.
    for (auto* set : {&public_, &internal_}) {
      auto it = std::find_if(set->begin(), set->end(), [&](const Entry& e) { return e.sub == s; });
      if (it == set->end()) continue;
      set->erase(it);
      found = true;
      internal = set == &internal_;
      remains = set->size();
      break;
    }
  }
  // A repeated Delete ends here, with no second log line or UnsubscribeEvent.
  if (!found) return;
  logger_.Info(internal ? "innersuber -1" : "suber -1", {log::Uint("remains", remains)});
  if (EngineConfig().EnableSubEvent) {
    auto e = MakeHeld<UnsubscribeEvent>("UnsubscribeEvent");
    e->Target = s.get();
    // Target is a raw pointer; this shared_ptr keeps the subscriber alive for as long as the event
    // holds it.
    e->keep.push_back(s);
    out.push_back(std::move(e));
  }
}

std::shared_ptr<Subscriber> Subscribers::Find(const std::string& id) const {
  std::lock_guard lk(mu_);
  for (auto& e : public_) {
    if (e.sub->ID == id) return e.sub;
  }
  return nullptr;
}

std::shared_ptr<Subscriber> Subscribers::Pick() const {
  std::lock_guard lk(mu_);
  // Add appends, so the front is the public subscriber that has been in the list longest.
  return public_.empty() ? nullptr : public_.front().sub;
}

size_t Subscribers::Len() const {
  std::lock_guard lk(mu_);
  return public_.size();
}

size_t Subscribers::InternalLen() const {
  std::lock_guard lk(mu_);
  return internal_.size();
}

std::vector<std::shared_ptr<Subscriber>> Subscribers::Snapshot() const {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<Subscriber>> out;
  out.reserve(internal_.size() + public_.size());
  for (auto& e : internal_) out.push_back(e.sub);
  for (auto& e : public_) out.push_back(e.sub);
  return out;
}

void Subscribers::RangeAll(const std::function<void(const std::shared_ptr<Subscriber>&)>& fn) const {
  // The walk uses copies and holds no lock, so fn may call back into this class. A subscriber
  // removed meanwhile is still visited.
  for (auto& s : Snapshot()) fn(s);
}

void Subscribers::Broadcast(const Event& e) const {
  for (auto& s : Snapshot()) s->OnEvent(e);
}

// The sets change only on the stream task, which is the caller of everything below: it may walk
// them without the lock, which guards readers on other tasks.
void Subscribers::OnTrack(const std::shared_ptr<common::Track>& t) {
  for (auto* set : {&internal_, &public_}) {
    for (size_t i = 0; i < set->size(); ++i) {
      Entry& e = (*set)[i];
      if (e.waiting) {
        if (e.wait.Accept(t)) e.waiting = false;
      } else {
        // Only subscribers that are no longer waiting get the event; for the others the track goes
        // to Accept, and true ends the wait.
        TrackEvent ev;
        ev.Track = t;
        e.sub->OnEvent(ev);
      }
    }
  }
}

void Subscribers::OnPublisherLost(const Event& ev) {
  for (auto* set : {&internal_, &public_}) {
    for (size_t i = 0; i < set->size(); ++i) {
      Entry& e = (*set)[i];
      if (e.waiting) {
        e.wait.Promise.Reject(ErrPublisherLost);
        // Clearing the flag keeps a later AbortWait or Dispose from settling the same promise
        // again.
        e.waiting = false;
      }
      e.sub->OnEvent(ev);
    }
  }
}

void Subscribers::SendInviteTrack(BusEvents& out) const {
  std::map<std::string, std::shared_ptr<Subscriber>> videos, audios;
  for (auto* set : {&internal_, &public_}) {
    for (auto& e : *set) {
      if (!e.waiting) continue;
      // emplace keeps the first subscriber for a name. If an internal and a public one both await
      // "cam", one video event goes out, carrying the internal one.
      for (auto& n : e.wait.video.Names()) videos.emplace(n, e.sub);
      for (auto& n : e.wait.audio.Names()) audios.emplace(n, e.sub);
    }
  }
  for (auto* names : {&videos, &audios}) {
    for (auto& [name, sub] : *names) {
      auto e = MakeHeld<InviteTrackEvent>("InviteTrackEvent");
      e->Target = name;
      e->Subscriber = sub.get();
      e->keep.push_back(sub);
      out.push_back(std::move(e));
    }
  }
}

void Subscribers::AbortWait() {
  // The flag stays set until the next Init, even if nobody was waiting.
  waitAborted_ = true;
  for (auto* set : {&internal_, &public_}) {
    for (auto& e : *set) {
      if (!e.waiting) continue;
      e.waiting = false;
      e.wait.Promise.Resolve();
    }
  }
}

bool Subscribers::WaitAborted() const { return waitAborted_; }

void Subscribers::Dispose() {
  std::vector<Entry> all;
  {
    std::lock_guard lk(mu_);
    for (auto* set : {&internal_, &public_}) {
      // Moving the entries out lets the promises be rejected, and the last references to
      // subscribers go, without mu_ held.
      for (auto& e : *set) all.push_back(std::move(e));
      set->clear();
    }
  }
  for (auto& e : all) {
    if (e.waiting) e.wait.Promise.Reject(ErrStreamIsClosed);
  }
}

std::string Subscribers::MarshalJSON() const {
  std::vector<std::shared_ptr<Subscriber>> pub;
  {
    std::lock_guard lk(mu_);
    // Only the pointers are copied under mu_; each subscriber's own MarshalJSON then runs without
    // it.
    for (auto& e : public_) pub.push_back(e.sub);
  }
  std::string out = "[";
  for (auto& s : pub) {
    // A size above 1 means an element follows the "[" already, so two subscribers give [a,b] and
    // none gives [].
    if (out.size() > 1) out += ',';
    out += s->MarshalJSON();
  }
  out += ']';
  return out;
}

}  // namespace engine
