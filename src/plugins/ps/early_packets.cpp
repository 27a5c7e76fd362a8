/*
 * Keeps framed packets in a buffer per connection while a shared counter bounds their total; Add
 * reserves room there and Clear returns it.
 */
#include "plugins/ps/early_packets.h"

namespace plugins::ps {

namespace {
std::atomic<size_t> early_held{0};
}  // namespace

std::atomic<size_t>& EarlyPackets::Limit() {
  static std::atomic<size_t> limit{64 << 20};
  return limit;
}

size_t EarlyPackets::Held() { return early_held.load(); }

bool EarlyPackets::Add(std::span<const uint8_t> packet) {
  const size_t need = 2 + packet.size();
  // The length prefix has two bytes, hence the 0xFFFF bound.
  if (packet.size() > 0xFFFF || buf_.size() + need > kMaxPerConn) return false;
  // Reserve first: connections race for the shared room.
  size_t held = early_held.load();
  do {
    if (held + need > Limit().load()) return false;
  } while (!early_held.compare_exchange_weak(held, held + need));
  // High byte first, as Drain reads it: 300 is stored as 0x01 0x2C.
  buf_.push_back(uint8_t(packet.size() >> 8));
  buf_.push_back(uint8_t(packet.size()));
  buf_.insert(buf_.end(), packet.begin(), packet.end());
  return true;
}

void EarlyPackets::Clear() {
  // buf_ holds prefixes and payloads, exactly what Add reserved.
  early_held.fetch_sub(buf_.size());
  buf_.clear();
  buf_.shrink_to_fit();
}

}  // namespace plugins::ps
