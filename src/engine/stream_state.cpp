/*
 * Holds the transition table and the display names as pure functions without state of their own.
 * Stream::Action asks StreamFSM for the next state and then carries out the move, while Next asks
 * the same table about an action that an event recorded.
 */
#include "engine/stream_state.h"

#include "engine/event.h"

namespace engine {

std::string_view StateName(StreamState s) {
  switch (s) {
    case StreamState::WaitPublish: return "⌛";
    case StreamState::WaitTrack: return "🟡";
    case StreamState::Publishing: return "🟢";
    case StreamState::WaitClose: return "🟠";
    case StreamState::Closed: return "🔴";
  }
  return "?";
}

std::string_view ActionName(StreamAction a) {
  switch (a) {
    case StreamAction::Publish: return "publish";
    case StreamAction::TrackAvailable: return "track available";
    case StreamAction::Timeout: return "timeout";
    case StreamAction::PublishClose: return "publish close";
    case StreamAction::Close: return "close";
    case StreamAction::LastLeave: return "last leave";
    case StreamAction::FirstEnter: return "first enter";
    case StreamAction::NoTracks: return "no tracks";
  }
  return "?";
}

std::optional<StreamState> StreamFSM(StreamState from, StreamAction a) {
  using S = StreamState;
  using A = StreamAction;
  // PublishClose and NoTracks lead nowhere from any state, and Closed has no way out. Timeout
  // closes a stream except in Publishing, where it goes back to WaitPublish. LastLeave closes at
  // once from WaitPublish, but passes through WaitClose from WaitTrack and Publishing.
  switch (from) {
    case S::WaitPublish:
      if (a == A::Publish) return S::WaitTrack;
      if (a == A::Timeout || a == A::LastLeave || a == A::Close) return S::Closed;
      break;
    case S::WaitTrack:
      if (a == A::TrackAvailable) return S::Publishing;
      if (a == A::Timeout || a == A::Close) return S::Closed;
      if (a == A::LastLeave) return S::WaitClose;
      break;
    case S::Publishing:
      if (a == A::Timeout) return S::WaitPublish;
      if (a == A::LastLeave) return S::WaitClose;
      if (a == A::Close) return S::Closed;
      break;
    case S::WaitClose:
      if (a == A::Timeout || a == A::Close) return S::Closed;
      // Leads to Publishing even when the stream had entered WaitClose from WaitTrack.
      if (a == A::FirstEnter) return S::Publishing;
      break;
    case S::Closed:
      break;
  }
  return std::nullopt;
}

std::optional<StreamState> Next(const StateEvent& e) {
  return StreamFSM(StreamState(e.From), StreamAction(e.Action));
}

}  // namespace engine
