#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace plugins::ps {

// EarlyPackets: packets of shared TCP connections that wait for their publisher, kept framed (RFC 4571) in
// one buffer per connection. Bounded per connection and across all of them; what does not fit is dropped (the
// stream then starts at a later key frame). One per connection, on its reader's task; the shared account is
// atomic.
class EarlyPackets {
 public:
  static constexpr size_t kMaxPerConn = 4 << 20;
  // Across connections (tests lower it).
  static std::atomic<size_t>& Limit();
  // Bytes held by all connections now.
  static size_t Held();

  EarlyPackets() = default;
  EarlyPackets(const EarlyPackets&) = delete;
  EarlyPackets& operator=(const EarlyPackets&) = delete;
  ~EarlyPackets() { Clear(); }

  // False when the packet was dropped for want of room.
  bool Add(std::span<const uint8_t> packet);
  // Calls f with each kept packet in order, then forgets them all.
  template <class F>
  void Drain(F&& f) {
    for (size_t i = 0; i + 2 <= buf_.size();) {
      const size_t n = size_t(buf_[i]) << 8 | buf_[i + 1];
      f(std::span<const uint8_t>(buf_.data() + i + 2, n));
      i += 2 + n;
    }
    Clear();
  }
  void Clear();

 private:
  std::vector<uint8_t> buf_;
};

}  // namespace plugins::ps
