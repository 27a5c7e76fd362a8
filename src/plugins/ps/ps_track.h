#pragma once
// PSTrack: the "ps" data track on which a PS publisher relays the raw program stream payloads of
// its RTP packets, for the WebSocket PS endpoint. Written by the publisher's task; the map is read
// by subscribers on theirs.
#include "engine/common/track.h"
#include "engine/track/data.h"

#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace plugins::ps {

class PSTrack : public engine::track::RecycleData {
 public:
  static constexpr int kRingSize = 1000;
  PSTrack();

  // The last program stream map (its bytes after the 16-bit length).
  void SetPSM(std::span<const uint8_t> psm);
  bool HasPSM() const;
  // The map as a whole packet: 00 00 01 BC, the 16-bit big-endian length, the map bytes. Empty
  // before the first map.
  std::vector<uint8_t> GetPSM() const;

 private:
  mutable std::mutex mu_;
  std::vector<uint8_t> psm_;
};

// A "ps" track attached to stream.
std::shared_ptr<PSTrack> NewPSTrack(std::shared_ptr<engine::common::IStream> stream);

}  // namespace plugins::ps
