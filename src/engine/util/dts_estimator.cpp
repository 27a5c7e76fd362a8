/*
 * Turns each PTS into a DTS using a small ascending cache and the previous results, which every
 * call to Feed updates.
 */
#include "engine/util/dts_estimator.h"

#include <algorithm>

namespace engine::util {

void DTSEstimator::Add(uint32_t pts) {
  if (cached_ == int(cache_.size())) {
    std::copy(cache_.begin() + 1, cache_.end(), cache_.begin());  // drop the smallest
    --cached_;
  }
  auto end = cache_.begin() + cached_;
  auto at = std::upper_bound(cache_.begin(), end, pts);
  std::copy_backward(at, end, end + 1);
  *at = pts;
  ++cached_;
}

uint32_t DTSEstimator::Feed(uint32_t pts) {
  uint32_t step = pts >= prev_pts_ ? pts - prev_pts_ : prev_pts_ - pts;
  // A step over ten times the last one restarts the estimate, so DTS becomes this PTS even if that
  // is lower than the previous DTS.
  if (uint64_t(step) > uint64_t(interval_) * 10) *this = DTSEstimator();
  interval_ = step;
  Add(pts);
  if (!has_b_) {
    if (pts >= prev_pts_) {
      prev_pts_ = pts;
      prev_dts_ = std::max(prev_dts_, pts);
      return prev_dts_;
    }
    has_b_ = true;
  }
  // After 3000, 12000, 6000 the cache starts at 3000, so DTS holds at 12000.
  uint32_t dts = std::max(prev_dts_, cache_[0]);
  prev_pts_ = pts;
  prev_dts_ = dts;
  return dts;
}

}  // namespace engine::util
