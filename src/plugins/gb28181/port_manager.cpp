/*
 * Hands out ports under one mutex: returned ports go first, oldest first, and only then does pos_
 * advance to a fresh one. Init must come first, as an uninitialised pool has no ports.
 */
#include "plugins/gb28181/port_manager.h"

namespace plugins::gb28181 {

const engine::util::Error ErrNoAvailablePorts("no available ports");

void PortManager::Init(uint16_t start, uint16_t end) {
  std::lock_guard lk(mu_);
  recycle_.clear();
  valid_ = start >= 2 && end >= start;
  // pos_ is the last port handed out: for 30000 to 30002 it starts at 29999, and capacity_ is 3.
  pos_ = valid_ ? static_cast<uint16_t>(start - 1) : 0;
  max_ = end;
  capacity_ = valid_ ? static_cast<std::size_t>(end - start + 1) : 0;
}

engine::util::Result<uint16_t> PortManager::GetPort() {
  std::lock_guard lk(mu_);
  if (!recycle_.empty()) {
    uint16_t p = recycle_.front();
    recycle_.pop_front();
    return p;
  }
  if (valid_ && pos_ < max_) return ++pos_;
  return ErrNoAvailablePorts;
}

engine::util::Error PortManager::Recycle(uint16_t port) {
  std::lock_guard lk(mu_);
  if (recycle_.size() >= capacity_) return ErrNoAvailablePorts;
  recycle_.push_back(port);
  return {};
}

int PortManager::Range() const {
  std::lock_guard lk(mu_);
  return valid_ ? max_ - pos_ : 0;
}

bool PortManager::Valid() const {
  std::lock_guard lk(mu_);
  return valid_;
}

}  // namespace plugins::gb28181
