#pragma once
// Events a stream hands to its publisher and subscribers through their OnEvent (the engine-wide
// bus events are in event.h).
#include "engine/event.h"

#include <memory>

namespace engine {

namespace common {
class Track;
}
class Subscriber;

// Another publisher took over: the current one stops.
struct SEKick : Event {
  std::string String() const override { return "SEKick"; }
};

// Another publisher took the stream over after this one was lost (no kick): the stream is no
// longer this publisher's to write.
struct SEReplaced : Event {
  std::string String() const override { return "SEReplaced"; }
};

// The IO's admission succeeded: publishing or subscribing has started.
struct Admitted : Event {
  std::string String() const override { return "Admitted"; }
};

// Every pulseinterval, to subscribers that asked for it (SubPulse).
struct PulseEvent : Event {
  std::string String() const override { return "PulseEvent"; }
};

// A track of the stream, offered to a subscriber (it makes a reader when it plays that kind).
struct TrackEvent : Event {
  std::shared_ptr<common::Track> Track;
  std::string String() const override { return "TrackEvent"; }
};

// A track left the stream.
struct TrackRemovedEvent : Event {
  std::shared_ptr<common::Track> Track;
  std::string String() const override { return "TrackRemovedEvent"; }
};

// To the publisher: a subscriber arrives (its admission is under way).
struct SubscriberEnter : Event {
  std::shared_ptr<engine::Subscriber> Subscriber;
  std::string String() const override { return "SubscriberEnter"; }
};

// To the publisher: a subscriber left.
struct SubscriberLeave : Event {
  std::shared_ptr<engine::Subscriber> Subscriber;
  std::string String() const override { return "SubscriberLeave"; }
};

// On the bus (with enablesubevent): a public subscriber joined a stream.
struct SubscriberEvent : Event {
  std::shared_ptr<engine::Subscriber> Target;
  std::string String() const override { return "Subscriber"; }
};

}  // namespace engine
