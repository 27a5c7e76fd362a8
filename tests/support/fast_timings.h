#pragma once
// Short stream timings (heartbeat, publisher wait, pull and push retry interval) for one test,
// put back when it ends: tests of one binary share the globals.
#include "engine/stream.h"

#include <chrono>

namespace testsupport {

class FastTimings {
 public:
  explicit FastTimings(std::chrono::milliseconds heartbeat = std::chrono::milliseconds(40));
  ~FastTimings();
  FastTimings(const FastTimings&) = delete;
  FastTimings& operator=(const FastTimings&) = delete;

 private:
  engine::StreamTimings saved_;
  std::chrono::nanoseconds retry_;
};

}  // namespace testsupport
