#pragma once
// What a subscriber waits for before its admission completes: per kind, nothing, any track of
// the kind, or one of some named tracks. The stream task owns these records.
#include "engine/event.h"
#include "engine/util/promise.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace engine {

namespace common {
class Track;
}
class Subscriber;

// Events collected on the stream task and put on the bus by it afterwards, in order.
using BusEvents = std::vector<std::shared_ptr<const Event>>;

using SubscriberPromise = util::Promise<std::shared_ptr<Subscriber>>;

class WaitTrackNames {
 public:
  // Waits for one of names; for any track of the kind when names is empty.
  void Wait(std::vector<std::string> names = {}) { names_ = std::move(names); }
  void StopWait() { names_.reset(); }
  bool Waiting() const { return names_.has_value(); }
  // Waiting for specific names.
  bool HasNames() const { return names_ && !names_->empty(); }
  const std::vector<std::string>& Names() const;
  // False when not waiting or when the names do not include name; otherwise stops waiting.
  bool Accept(const std::string& name);
  // With specific names: asks (on the bus) for the first of them on behalf of sub.
  void InviteTrack(const std::shared_ptr<Subscriber>& sub, BusEvents& out) const;

 private:
  std::optional<std::vector<std::string>> names_;
};

struct WaitTracks {
  explicit WaitTracks(SubscriberPromise p) : Promise(std::move(p)) {}

  SubscriberPromise Promise;
  WaitTrackNames audio;
  WaitTrackNames video;
  WaitTrackNames data;

  bool NeedWait() const { return audio.Waiting() || video.Waiting() || data.Waiting(); }
  // Hands the track to the subscriber when it waits for it (data tracks: always); resolves the
  // promise and returns true once nothing is waited for any more.
  bool Accept(const std::shared_ptr<common::Track>& t);
};

}  // namespace engine
