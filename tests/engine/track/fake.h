#pragma once
// A stand-in stream and publisher for track tests (the real ones live in the stream registry),
// and a log capture.
#include "engine/common/track.h"
#include "engine/log/log.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace fake {

using namespace engine;

struct Stream : common::IStream {
  std::vector<std::shared_ptr<common::Track>> added;
  int removed = 0;
  bool refuse = false;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  void AddTrack(std::shared_ptr<common::Track> t, std::function<void(util::Error)> done) override {
    if (refuse) return done(util::Error("Stream Is Closed"));
    added.push_back(std::move(t));
    done({});
  }
  void RemoveTrack(std::shared_ptr<common::Track>) override { ++removed; }
  log::Logger GetLogger() const override { return log::Logger().Named("stream"); }
  std::chrono::steady_clock::time_point GetStartTime() const override { return start; }
};

struct Publisher : common::IPublisher {
  std::shared_ptr<Stream> stream = std::make_shared<Stream>();
  common::PublishSettings settings{std::chrono::nanoseconds(0), std::chrono::nanoseconds(0)};
  common::AVTrack* audio = nullptr;
  util::Error stopped;
  log::Logger GetLogger() const override { return log::Logger().Named("publisher"); }
  common::PublishSettings GetPublishSettings() const override { return settings; }
  std::shared_ptr<common::IStream> GetStream() const override { return stream; }
  common::AVTrack* GetAudioTrack() const override { return audio; }
  void Stop(util::Error reason) override { stopped = reason; }
};

// Collects engine log lines while alive.
class LogCapture {
 public:
  explicit LogCapture(bool trace = false) {
    log::SetTrace(trace);
    id_ = log::MultipleWriter::Global().Add([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
      return true;
    });
  }
  ~LogCapture() {
    log::MultipleWriter::Global().Remove(id_);
    log::SetTrace(false);
  }
  // Lines whose message is msg (the "M" key).
  int Count(std::string_view msg) const {
    std::lock_guard lk(mu_);
    std::string key = "\"M\":\"" + std::string(msg) + "\"";
    return int(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(key) != std::string::npos; }));
  }
  std::string Find(std::string_view msg) const {
    std::lock_guard lk(mu_);
    std::string key = "\"M\":\"" + std::string(msg) + "\"";
    for (auto& l : lines_) {
      if (l.find(key) != std::string::npos) return l;
    }
    return {};
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  uint64_t id_;
};

}  // namespace fake
