#pragma once
// Base: what every track shares: the frame ring it writes (embedded), its name, state, logger,
// owner and the per-second statistics. F is the frame type, I the interface it implements.
#include "engine/common/track.h"
#include "engine/log/log.h"
#include "engine/util/ring_writer.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace engine::track {

using common::Duration;
using common::WallClock;
using SteadyClock = std::chrono::steady_clock;

template <class F, class I>
class Base : public I, public util::RingWriter<F> {
 public:
  using Node = util::Ring<F>;

  std::string Name;
  log::Logger Logger;
  std::weak_ptr<common::IPublisher> Publisher;

  common::TrackKind Kind() const override = 0;
  const std::string& GetName() const override { return Name; }
  int GetBPS() const override { return bps_.load(std::memory_order_relaxed); }
  int GetFPS() const override { return fps_.load(std::memory_order_relaxed); }
  int GetDrops() const override { return drops_.load(std::memory_order_relaxed); }
  int GetRBSize() const override { return this->Size.load(std::memory_order_relaxed); }
  int GetReaderCount() const override { return this->ReaderCount.load(std::memory_order_relaxed); }
  std::shared_ptr<common::IPublisher> GetPublisher() const override { return Publisher.lock(); }
  WallClock::time_point LastWriteTime() const override {
    return WallClock::time_point(WallClock::duration(last_write_.load(std::memory_order_relaxed)));
  }
  common::TrackState GetState() const override { return State.load(std::memory_order_acquire); }
  void SetState(common::TrackState s) override { State.store(s, std::memory_order_release); }
  void Dispose() override { util::RingWriter<F>::Dispose(); }

  std::atomic<common::TrackState> State{common::TrackState::Online};
  int DropCount = 0;  // packets lost in the current window (writer only)

 protected:
  // Adds a frame of n bytes to the statistics window; a window of more than a second becomes
  // the published BPS, FPS and Drops.
  void ComputeBPS(int64_t n, WallClock::time_point now = WallClock::now()) {
    if (window_start_ == WallClock::time_point()) window_start_ = now;
    bytes_ += n;
    ++frames_;
    auto elapsed = now - window_start_;
    if (elapsed > std::chrono::seconds(1)) {
      double secs = std::chrono::duration<double>(elapsed).count();
      bps_.store(int(double(bytes_) / secs), std::memory_order_relaxed);
      fps_.store(int(double(frames_) / secs), std::memory_order_relaxed);
      drops_.store(int(double(DropCount) / secs), std::memory_order_relaxed);
      bytes_ = 0;
      frames_ = 0;
      DropCount = 0;
      window_start_ = now;
    }
  }
  void MarkWritten(WallClock::time_point now = WallClock::now()) {
    last_write_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }

  WallClock::time_point window_start_{};
  int64_t bytes_ = 0;
  int frames_ = 0;
  std::atomic<int> bps_{0}, fps_{0}, drops_{0};
  std::atomic<WallClock::duration::rep> last_write_{0};
};

}  // namespace engine::track
