/*
 * Saves copies of the engine's global stream timings and retry interval before overwriting them
 * with short ones, and writes them back on destruction.
 */
#include "support/fast_timings.h"

#include "engine/pull_push.h"

namespace testsupport {

using namespace std::chrono_literals;

FastTimings::FastTimings(std::chrono::milliseconds heartbeat)
    : saved_(engine::Timings()), retry_(engine::RetryInterval()) {
  engine::Timings().HeartBeat = heartbeat;
  engine::Timings().PublisherWait = 2s;
  engine::RetryInterval() = 30ms;
}

FastTimings::~FastTimings() {
  engine::Timings() = saved_;
  engine::RetryInterval() = retry_;
}

}  // namespace testsupport
