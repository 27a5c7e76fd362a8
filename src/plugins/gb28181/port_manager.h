#pragma once
// PortManager: a pool of media ports from a start to an end, handing out fresh ports first and
// reusing returned ones in arrival order. Safe for concurrent use.
#include "engine/util/error.h"

#include <cstdint>
#include <deque>
#include <mutex>

namespace plugins::gb28181 {

extern const engine::util::Error ErrNoAvailablePorts;  // "no available ports"

class PortManager {
 public:
  // Valid only when start >= 2 and end >= start.
  void Init(uint16_t start, uint16_t end);
  engine::util::Result<uint16_t> GetPort();
  engine::util::Error Recycle(uint16_t port);
  // Fresh ports left.
  int Range() const;
  bool Valid() const;

 private:
  mutable std::mutex mu_;
  std::deque<uint16_t> recycle_;
  std::size_t capacity_ = 0;
  uint16_t max_ = 0;
  uint16_t pos_ = 0;
  bool valid_ = false;
};

}  // namespace plugins::gb28181
