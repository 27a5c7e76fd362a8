#pragma once
// The stream state machine: states, actions, their display names and the transition table.
// The stream task (stream.h) is the only one that moves a stream through it.
#include <cstdint>
#include <optional>
#include <string_view>

namespace engine {

struct StateEvent;

enum class StreamState : uint8_t { WaitPublish = 0, WaitTrack = 1, Publishing = 2, WaitClose = 3, Closed = 4 };

enum class StreamAction : uint8_t {
  Publish = 0,         // "publish"
  TrackAvailable = 1,  // "track available"
  Timeout = 2,         // "timeout"
  PublishClose = 3,    // "publish close"
  Close = 4,           // "close"
  LastLeave = 5,       // "last leave"
  FirstEnter = 6,      // "first enter"
  NoTracks = 7,        // "no tracks"
};

// "⌛", "🟡", "🟢", "🟠", "🔴".
std::string_view StateName(StreamState s);
// "publish", "track available", ...
std::string_view ActionName(StreamAction a);

// The state a stream moves to from `from` under `a`, or none when the pair has no transition.
std::optional<StreamState> StreamFSM(StreamState from, StreamAction a);

// What the state machine would do with the event's action from its From state.
std::optional<StreamState> Next(const StateEvent& e);

}  // namespace engine
