/*
 * Keeps a name map under mu_ and, beside it, unguarded lists by kind. Add fills both and Clear
 * empties both. Range and SetIDR copy shared pointers under the lock and call out after releasing
 * it, so a Range callback may use the map again and a concurrent removal can't free a track in
 * use.
 */
#include "engine/tracks.h"

#include <algorithm>

namespace engine {

bool Tracks::Add(const std::string& name, const std::shared_ptr<common::Track>& t) {
  {
    std::lock_guard lk(mu_);
    for (auto& [n, _] : map_) {
      if (n == name) return false;
    }
    map_.emplace_back(name, t);
  }
  // The lists and main pointers are filled outside mu_ because they belong to the stream task. A
  // track of kind Video or Audio that isn't a track::Media stays in the map but reaches no list,
  // and Add still returns true.
  switch (t->Kind()) {
    case common::TrackKind::Video: {
      auto media = std::dynamic_pointer_cast<track::Media>(t);
      if (!media) break;
      if (!MainVideo) MainVideo = media;
      Video.push_back(media);
      break;
    }
    case common::TrackKind::Audio: {
      auto media = std::dynamic_pointer_cast<track::Media>(t);
      if (!media) break;
      if (!MainAudio) MainAudio = media;
      Audio.push_back(media);
      break;
    }
    case common::TrackKind::Data:
      Data.push_back(t);
      break;
  }
  return true;
}

void Tracks::SetIDR(const common::Track* video) {
  std::vector<std::shared_ptr<common::Track>> audio;
  {
    std::lock_guard lk(mu_);
    bool main = false;
    // Only the first video entry counts: with videos A and B added in that order, a call for B
    // changes nothing.
    for (auto& [n, t] : map_) {
      if (t->Kind() == common::TrackKind::Video) {
        main = t.get() == video;
        break;
      }
    }
    if (!main) return;
    for (auto& [n, t] : map_) {
      if (t->Kind() == common::TrackKind::Audio) audio.push_back(t);
    }
  }
  for (auto& t : audio) {
    if (auto* av = dynamic_cast<common::AVTrack*>(t.get())) av->Narrow();
  }
}

std::shared_ptr<common::Track> Tracks::Remove(const std::string& name) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(map_.begin(), map_.end(), [&](auto& e) { return e.first == name; });
  if (it == map_.end()) return nullptr;
  auto t = std::move(it->second);
  map_.erase(it);
  return t;
}

std::shared_ptr<common::Track> Tracks::Get(const std::string& name) const {
  std::lock_guard lk(mu_);
  for (auto& [n, t] : map_) {
    if (n == name) return t;
  }
  return nullptr;
}

void Tracks::Range(const std::function<void(const std::string&, const std::shared_ptr<common::Track>&)>& fn) const {
  std::vector<std::pair<std::string, std::shared_ptr<common::Track>>> snap;
  {
    std::lock_guard lk(mu_);
    snap = map_;
  }
  for (auto& [n, t] : snap) fn(n, t);
}

size_t Tracks::Len() const {
  std::lock_guard lk(mu_);
  return map_.size();
}

std::vector<std::string> Tracks::Names() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (auto& [n, _] : map_) out.push_back(n);
  return out;
}

int64_t Tracks::BPS() const {
  int64_t sum = 0;
  Range([&](const std::string&, const std::shared_ptr<common::Track>& t) { sum += t->GetBPS(); });
  return sum;
}

std::string Tracks::MarshalJSON() const {
  // Held for the whole pass, so two callers can't interleave SnapForJson and MarshalJSON on one
  // track. Range takes mu_ inside it.
  std::lock_guard lk(marshalLock);
  std::string out = "[";
  Range([&](const std::string&, const std::shared_ptr<common::Track>& t) {
    t->SnapForJson();
    // The opening bracket alone is size 1, so anything longer already holds a track.
    if (out.size() > 1) out += ',';
    out += t->MarshalJSON();
  });
  out += ']';
  return out;
}

void Tracks::Clear() {
  {
    std::lock_guard lk(mu_);
    map_.clear();
  }
  Video.clear();
  Audio.clear();
  Data.clear();
  MainVideo.reset();
  MainAudio.reset();
}

}  // namespace engine
