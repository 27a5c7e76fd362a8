/*
 * Matches arriving tracks against the names wanted for video, audio and data. WaitTracks::Accept
 * hands tracks to the subscriber held by Promise and resolves it once NeedWait no longer asks to
 * wait.
 */
#include "engine/wait_tracks.h"

#include "engine/common/track.h"
#include "engine/held_event.h"
#include "engine/stream_events.h"
#include "engine/subscriber.h"

#include <algorithm>

namespace engine {

const std::vector<std::string>& WaitTrackNames::Names() const {
  static const std::vector<std::string> none;
  return names_ ? *names_ : none;
}

bool WaitTrackNames::Accept(const std::string& name) {
  if (!names_) return false;
  if (!names_->empty() && std::find(names_->begin(), names_->end(), name) == names_->end()) return false;
  // Unsetting the list ends the wait for this kind, so a later track is refused above. An empty
  // list accepts any name.
  names_.reset();
  return true;
}

void WaitTrackNames::InviteTrack(const std::shared_ptr<Subscriber>& sub, BusEvents& out) const {
  if (!HasNames()) return;
  auto e = MakeHeld<InviteTrackEvent>("InviteTrackEvent");
  e->Target = names_->front();
  e->Subscriber = sub.get();
  // The event's Subscriber is a raw pointer, so the event also shares ownership to keep it valid.
  e->keep.push_back(sub);
  out.push_back(std::move(e));
}

bool WaitTracks::Accept(const std::shared_ptr<common::Track>& t) {
  const auto& sub = Promise.Value();
  TrackEvent ev;
  ev.Track = t;
  switch (t->Kind()) {
    case common::TrackKind::Video:
      if (video.Accept(t->GetName())) sub->OnEvent(ev);
      break;
    case common::TrackKind::Audio:
      if (audio.Accept(t->GetName())) sub->OnEvent(ev);
      break;
    case common::TrackKind::Data:
      // The result is ignored: data tracks reach the subscriber whatever their name.
      data.Accept(t->GetName());
      sub->OnEvent(ev);
      break;
  }
  if (NeedWait()) return false;
  Promise.Resolve();
  return true;
}

}  // namespace engine
