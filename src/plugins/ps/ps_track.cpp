/*
 * Keeps the last program stream map beside the ring of relayed payloads, under its own mutex; only
 * the map bytes are stored, and the packet header is rebuilt on each read.
 */
#include "plugins/ps/ps_track.h"

#include <algorithm>

namespace plugins::ps {

PSTrack::PSTrack() : RecycleData("ps") { Init(kRingSize); }

void PSTrack::SetPSM(std::span<const uint8_t> psm) {
  std::lock_guard lk(mu_);
  psm_.assign(psm.begin(), psm.end());
}

bool PSTrack::HasPSM() const {
  std::lock_guard lk(mu_);
  return !psm_.empty();
}

std::vector<uint8_t> PSTrack::GetPSM() const {
  std::lock_guard lk(mu_);
  if (psm_.empty()) return {};
  // ISO 13818-1 2.5.4.1: the length field counts at most 65535 bytes; the demuxer read it from one.
  const size_t n = std::min<size_t>(psm_.size(), 0xFFFF);
  // A 10-byte map gives 00 00 01 BC 00 0A, then the ten bytes.
  std::vector<uint8_t> out{0x00, 0x00, 0x01, 0xBC, uint8_t(n >> 8), uint8_t(n)};
  out.insert(out.end(), psm_.begin(), psm_.begin() + long(n));
  return out;
}

std::shared_ptr<PSTrack> NewPSTrack(std::shared_ptr<engine::common::IStream> stream) {
  auto t = std::make_shared<PSTrack>();
  t->Attach(std::move(stream));
  return t;
}

}  // namespace plugins::ps
