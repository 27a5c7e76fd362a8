#pragma once
// Tracks: the track set of one stream. Only the stream task adds and removes tracks; other tasks
// (the HTTP API, subscribers) read the name map, which is guarded.
#include "engine/common/track.h"
#include "engine/track/media.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace engine {

class Tracks {
 public:
  // Inserts the track unless its name is taken (false then). A first video track becomes
  // MainVideo, a first audio track MainAudio.
  bool Add(const std::string& name, const std::shared_ptr<common::Track>& t);
  // Only for MainVideo: every audio track marks its current position as a key-frame position, so
  // that a reader starting at this video key frame finds audio of the same moment. Called on the
  // publisher's task, which writes the audio tracks too.
  void SetIDR(const common::Track* video);
  // Removes and returns the track of that name.
  std::shared_ptr<common::Track> Remove(const std::string& name);
  std::shared_ptr<common::Track> Get(const std::string& name) const;
  // Visits a snapshot, in order of addition.
  void Range(const std::function<void(const std::string&, const std::shared_ptr<common::Track>&)>& fn) const;
  size_t Len() const;
  std::vector<std::string> Names() const;
  // Sum of the tracks' bits per second.
  int64_t BPS() const;
  // Each track's SnapForJson, then the list of their JSON forms.
  std::string MarshalJSON() const;
  // Drops everything (the stream closed).
  void Clear();

  // Stream task only.
  std::vector<std::shared_ptr<track::Media>> Video;
  std::vector<std::shared_ptr<track::Media>> Audio;
  std::vector<std::shared_ptr<common::Track>> Data;
  std::shared_ptr<track::Media> MainVideo;
  std::shared_ptr<track::Media> MainAudio;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<common::Track>>> map_;
  mutable std::mutex marshalLock;
};

}  // namespace engine
