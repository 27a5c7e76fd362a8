#pragma once
// Engine events. Plugins receive them through OnEvent and tell them apart with As<T>(); the
// stream events carry the stream they are about.
#include <chrono>
#include <string>

namespace engine::config {
class Config;
}

namespace engine {

class Stream;

struct Event {
  std::chrono::system_clock::time_point Time = std::chrono::system_clock::now();
  virtual ~Event() = default;
  // The event as printed in cost reports: its type name.
  virtual std::string String() const;
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(this);
  }
};

// The plugin's configuration tree, when the plugin starts (to that plugin only).
struct FirstConfig : Event {
  config::Config* Config = nullptr;
};
// The plugin's configuration tree, after an update through the API (to that plugin only).
struct UpdateConfig : Event {
  config::Config* Config = nullptr;
};

// Bytes for the remote console's report stream.
struct BytesEvent : Event {
  std::string Data;
};

struct StreamEvent : Event {
  Stream* Target = nullptr;
};
struct StateEvent : StreamEvent {
  int Action = 0;
  int From = 0;
};
struct SEcreate : StreamEvent {};
struct SEpublish : StateEvent {};
struct SErepublish : StateEvent {};
struct SEtrackAvaliable : StateEvent {};
struct SEwaitClose : StateEvent {};
struct SEclose : StateEvent {};
struct SEwaitPublish : StateEvent {
  void* Publisher = nullptr;
};
// A subscriber created the stream of this path.
struct InvitePublish : Event {
  std::string Target;
};
// A stream asks for a named track.
struct InviteTrackEvent : Event {
  std::string Target;
  void* Subscriber = nullptr;
};
struct UnsubscribeEvent : Event {
  void* Target = nullptr;
};

}  // namespace engine
