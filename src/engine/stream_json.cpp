// The JSON forms of a stream and of its summary row.
#include "engine/io.h"
#include "engine/publisher.h"
#include "engine/stream.h"

#include <nlohmann/json.hpp>

namespace engine {

std::string Stream::MarshalJSON() const {
  using Json = nlohmann::ordered_json;
  // No lock is held across the whole function: the parts are read one after another, so State and
  // SEHistory can differ by a transition made in between.
  auto cfg = TimeoutConfig();
  Json j;
  j["ID"] = ID;
  j["StartTime"] = TimeJSON(StartTime);
  // The timeouts are written as bare tick counts, without a unit.
  j["PublishTimeout"] = cfg.PublishTimeout.count();
  j["DelayCloseTimeout"] = cfg.DelayCloseTimeout.count();
  j["IdleTimeout"] = cfg.IdleTimeout.count();
  j["PauseTimeout"] = cfg.PauseTimeout.count();
  j["NeverTimeout"] = cfg.NeverTimeout;
  j["Path"] = Path;
  auto pub = GetPublisher();
  j["Publisher"] = pub ? Json::parse(pub->MarshalJSON()) : Json(nullptr);
  j["State"] = int(State());
  Json history = Json::array();
  for (auto& h : SEHistory()) {
    // Action and From are the enum numbers: a first Publish from WaitPublish gives 0 and 0, then
    // TrackAvailable from WaitTrack gives 1 and 1. The state reached is not stored, but StreamFSM
    // derives it from the pair.
    history.push_back(Json{{"Time", TimeJSON(h.Time)}, {"Action", int(h.Action)}, {"From", int(h.From)}});
  }
  j["SEHistory"] = std::move(history);
  j["Subscribers"] = Json::parse(Subscribers.MarshalJSON());
  j["Tracks"] = Json::parse(Tracks.MarshalJSON());
  j["AppName"] = AppName;
  j["StreamName"] = StreamName;
  j["IsPause"] = IsPause.load();
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string StreamSummay::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["Path"] = Path;
  j["State"] = int(State);
  j["Subscribers"] = Subscribers;
  j["Tracks"] = Tracks;
  j["StartTime"] = TimeJSON(StartTime);
  j["Type"] = Type;
  j["BPS"] = BPS;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace engine
