#include "plugins/ps/tcp_rtp_framing.h"

#include <algorithm>
#include <cstring>

namespace plugins::ps {

namespace {
constexpr size_t kRtpHeader = 12;
// More than one whole framed packet: dropping this much without finding the SSRC means it changed.
constexpr size_t kMaxFramed = 2 + 65535;
// How far the packet after a resynchronisation candidate may be numbered ahead of it.
constexpr uint16_t kMaxSeqAhead = 100;

size_t Length(const uint8_t* p) { return size_t{p[0]} << 8 | p[1]; }
// A header that can frame an RTP packet (RFC 3550 5.1: version 2, 12-byte fixed header).
bool Believable(const uint8_t* p) { return Length(p) >= kRtpHeader && (p[2] & 0xC0) == 0x80; }
uint16_t Seq(const uint8_t* header) { return uint16_t(header[2 + 2] << 8 | header[2 + 3]); }
uint32_t Ssrc(const uint8_t* header) {
  const uint8_t* s = header + 2 + 8;
  return uint32_t{s[0]} << 24 | uint32_t{s[1]} << 16 | uint32_t{s[2]} << 8 | s[3];
}
}  // namespace

std::span<uint8_t> TcpRtpFraming::Prepare(size_t min) {
  if (begin_ > 0 && buf_.size() - end_ < std::max(min, kDefaultRead)) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buf_.size() - end_ < min) {
    const size_t want = std::max(end_ + min, kDefaultRead);
    buf_.reserve(want);  // exactly: grown by the vector, a buffer would double
    buf_.resize(want);
  }
  return {buf_.data() + end_, buf_.size() - end_};
}

void TcpRtpFraming::Release() {
  if (begin_ != end_) return;
  std::vector<uint8_t>().swap(buf_);
  begin_ = end_ = 0;
}

void TcpRtpFraming::Commit(size_t n) { end_ += std::min(n, buf_.size() - end_); }

void TcpRtpFraming::Write(std::span<const uint8_t> bytes) {
  auto space = Prepare(bytes.size());
  if (!bytes.empty()) std::memcpy(space.data(), bytes.data(), bytes.size());
  Commit(bytes.size());
}

std::optional<bool> TcpRtpFraming::Plausible(const uint8_t* p, size_t avail) const {
  if (!Believable(p)) return false;
  if (avail < 2 + kRtpHeader) return std::nullopt;
  if (have_ssrc_ && hunt_skipped_ <= kMaxFramed) return Ssrc(p) == ssrc_;
  const size_t next = 2 + Length(p);
  if (avail < next + 2 + kRtpHeader) return std::nullopt;
  // The packet after it must also come later in sequence: a header read one byte off inside a run
  // of like packets repeats its fake SSRC, and its fake number too.
  const uint16_t ahead = uint16_t(Seq(p + next) - Seq(p));
  return Believable(p + next) && Ssrc(p + next) == Ssrc(p) && ahead >= 1 && ahead <= kMaxSeqAhead;
}

bool TcpRtpFraming::InStep(const uint8_t* p, size_t avail) const {
  // A stray byte in front of a length like 0x0584 still reads as a believable header: the SSRC
  // and sequence number of the last packet tell it apart. Every believable header has them within
  // avail.
  if (!Believable(p)) return false;
  if (!have_ssrc_) return true;
  // A TCP connection loses nothing: its packets follow each other in sequence.
  const uint16_t ahead = uint16_t(Seq(p) - seq_);
  return avail >= 2 + kRtpHeader && Ssrc(p) == ssrc_ && ahead >= 1 && ahead <= kMaxSeqAhead;
}

std::optional<std::span<const uint8_t>> TcpRtpFraming::Next() {
  for (;;) {
    const size_t avail = end_ - begin_;
    if (avail < 4 || (in_step_ && have_ssrc_ && avail < 2 + kRtpHeader)) return std::nullopt;
    const uint8_t* p = buf_.data() + begin_;
    bool resynced = false;
    if (!in_step_) {
      auto plausible = Plausible(p, avail);
      if (!plausible) return std::nullopt;
      if (!*plausible) {
        ++begin_;
        ++skipped_bytes_;
        ++hunt_skipped_;
        continue;
      }
      in_step_ = true;
      resynced = true;
    } else if (!InStep(p, avail)) {
      in_step_ = false;
      // A match found while hunting may lie inside a payload: only a packet in step after it
      // proves it, so until then the hunt's budget keeps counting.
      if (confirmed_) hunt_skipped_ = 0;
      ++resyncs_;
      continue;
    }
    const size_t len = Length(p);
    if (avail < 2 + len) return std::nullopt;
    std::span<const uint8_t> packet(p + 2, len);
    begin_ += 2 + len;
    confirmed_ = !resynced;
    if (resynced) hunt_skipped_ += 2 + len;
    have_ssrc_ = true;
    ssrc_ = Ssrc(p);
    seq_ = Seq(p);
    return packet;
  }
}

}  // namespace plugins::ps
