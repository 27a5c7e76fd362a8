#pragma once
// PSSubscriber: the subscriber behind a WebSocket PS connection. It takes the stream's "ps" data
// track when the stream offers it; the endpoint (ps_subscriber.cpp) sends the map and the relayed
// payloads and turns the client's RTP messages into a "voice" data track.
#include "engine/subscriber.h"
#include "engine/util/event.h"
#include "plugins/ps/ps_track.h"

#include <memory>
#include <mutex>

namespace plugins::ps {

class PSSubscriber : public engine::Subscriber {
 public:
  void OnEvent(const engine::Event& e) override;
  // The "ps" track once offered, else none.
  std::shared_ptr<PSTrack> Track() const;
  // Set when the "ps" track arrives.
  const std::shared_ptr<engine::util::Event> TrackReady = engine::util::Event::Create();

 private:
  mutable std::mutex mu_;
  std::shared_ptr<PSTrack> track_;
};

}  // namespace plugins::ps
