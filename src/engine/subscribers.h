#pragma once
// Subscribers: the subscriber set of one stream. The stream task changes it; Len, Find, Pick and
// MarshalJSON may be called from any task. Subscribers whose `internal` setting is on (relays,
// recorders) are kept apart and do not keep the stream alive.
#include "engine/log/log.h"
#include "engine/wait_tracks.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace engine {

class Subscribers {
 public:
  void Init(log::Logger logger);

  // Adds s; resolves its promise at once when it waits for nothing.
  void Add(const std::shared_ptr<Subscriber>& s, WaitTracks w, BusEvents& out);
  // Removes s and releases its readers.
  void Delete(const std::shared_ptr<Subscriber>& s, BusEvents& out);
  // The public subscriber with that ID.
  std::shared_ptr<Subscriber> Find(const std::string& id) const;
  std::shared_ptr<Subscriber> Pick() const;
  // Public subscribers.
  size_t Len() const;
  size_t InternalLen() const;
  // Internal subscribers first, then public ones (on a snapshot).
  void RangeAll(const std::function<void(const std::shared_ptr<Subscriber>&)>& fn) const;
  void Broadcast(const Event& e) const;
  // Offers a new track to every subscriber: waiting ones through their WaitTracks, others
  // directly.
  void OnTrack(const std::shared_ptr<common::Track>& t);
  // Waiting subscribers fail with ErrPublisherLost; every subscriber gets the state event.
  void OnPublisherLost(const Event& e);
  // One InviteTrackEvent per awaited video name, then per awaited audio name.
  void SendInviteTrack(BusEvents& out) const;
  // Ends all waiting: waiting subscribers play what there is.
  void AbortWait();
  bool WaitAborted() const;
  // The stream closed: waiting subscribers fail with ErrStreamIsClosed; the set empties.
  void Dispose();
  std::string MarshalJSON() const;

 private:
  struct Entry {
    std::shared_ptr<Subscriber> sub;
    WaitTracks wait;
    bool waiting = false;
  };
  std::vector<Entry>& SetOf(const Subscriber& s);
  std::vector<std::shared_ptr<Subscriber>> Snapshot() const;

  mutable std::mutex mu_;
  std::vector<Entry> internal_;
  std::vector<Entry> public_;
  bool waitAborted_ = false;
  log::Logger logger_;
};

}  // namespace engine
