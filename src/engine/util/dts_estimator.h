#pragma once
// DTSEstimator: derives decoding times from presentation times (90 kHz, 32-bit) for streams that
// carry only PTS. Without reordering DTS follows PTS; once a PTS goes backwards (B-frames) DTS is
// the largest of the previous DTS and the smallest of the last four PTS, so it never decreases.
#include <array>
#include <cstdint>

namespace engine::util {

class DTSEstimator {
 public:
  uint32_t Feed(uint32_t pts);
  DTSEstimator Clone() const { return *this; }

 private:
  void Add(uint32_t pts);
  bool has_b_ = false;
  uint32_t prev_pts_ = 0;
  uint32_t prev_dts_ = 0;
  std::array<uint32_t, 4> cache_{};
  int cached_ = 0;
  uint32_t interval_ = 0;
};

}  // namespace engine::util
