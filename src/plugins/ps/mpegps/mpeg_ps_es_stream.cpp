#include "plugins/ps/mpegps/mpeg_ps_es_stream.h"

#include <algorithm>

namespace plugins::ps::mpegps {

using engine::util::Error;
using engine::util::Result;

const Error ErrShortBuffer("short buffer");

namespace {
// The 33-bit time stamp at p (ISO 13818-1 2.4.3.7), its top bit dropped by the 32-bit arithmetic.
uint32_t TimeStamp(const uint8_t* p) {
  // The masks and the last shift remove marker bits. Bytes 21 00 05 BF 21 give 65536 + 24448 + 16
  // = 90000, one second.
  return (uint32_t{p[0]} & 0x0E) << 29 | uint32_t{p[1]} << 22 | (uint32_t{p[2]} & 0xFE) << 14 |
         uint32_t{p[3]} << 7 | uint32_t{p[4]} >> 1;
}
}  // namespace

void MpegPsEsStream::Reset(uint8_t type) {
  Type = type;
  Buffer.clear();
  handed_ = 0;
  PTS = 0;
  DTS = 0;
  overflow_ = false;
}

// Twice the usual frame is kept; what a key frame needed beyond it is given back once the frame
// is done with (every camera holds one, and its key frame comes every group of pictures).
void MpegPsEsStream::Reclaim() {
  if (handed_ == 0) return;
  // Usually all of it: a frame ended by Finish has nothing behind it, and what a new time stamp
  // started behind a frame is its first packet only.
  Buffer.erase(Buffer.begin(), Buffer.begin() + std::ptrdiff_t(handed_));
  handed_ = 0;
  const size_t keep = std::max(UsualRoom(), Buffer.size());
  if (Buffer.capacity() <= keep + keep / 4) return;
  std::vector<uint8_t> smaller;
  smaller.reserve(keep);
  smaller.assign(Buffer.begin(), Buffer.end());
  Buffer.swap(smaller);
}

EsFrame MpegPsEsStream::Finish() { return Take(0); }

void MpegPsEsStream::Release() {
  if (Buffer.size() != handed_) return;  // a frame is being assembled
  std::vector<uint8_t>().swap(Buffer);
  handed_ = 0;
}

EsFrame MpegPsEsStream::Take(size_t room) {
  Reclaim();
  EsFrame done;
  if (!Buffer.empty() && !overflow_) {
    average_frame_ += (double(Buffer.size()) - average_frame_) / 16;
    Buffer.reserve(Buffer.size() + room);
    handed_ = Buffer.size();
    done = {std::span<const uint8_t>(Buffer.data(), handed_), PTS, DTS};
  } else {
    Buffer.clear();
  }
  overflow_ = false;
  return done;
}

Result<EsFrame> MpegPsEsStream::parsePESPacket(std::span<const uint8_t> payload) {
  Reclaim();
  if (payload.size() < 4) return ErrShortBuffer;
  const uint8_t flags = payload[1];
  const size_t header_len = payload[2];
  if (payload.size() < 3 + header_len) return ErrShortBuffer;

  uint32_t pts = PTS;
  uint32_t dts = DTS;
  if ((flags & 0x80) && header_len > 4) {
    pts = TimeStamp(&payload[3]);
    dts = (flags & 0x40) && header_len > 9 ? TimeStamp(&payload[8]) : pts;
  }

  auto body = payload.subspan(3 + header_len);
  EsFrame done;
  if (pts != PTS) done = Take(body.size());
  PTS = pts;
  DTS = dts;

  if (overflow_) return done;
  if (Buffer.size() - handed_ + body.size() > max_frame_) {
    Buffer.resize(handed_);
    overflow_ = true;
    return done;
  }
  // A frame starting in a released buffer reserves the usual room at once, not by doubling.
  if (Buffer.capacity() == 0) Buffer.reserve(std::max(UsualRoom(), body.size()));
  Buffer.insert(Buffer.end(), body.begin(), body.end());
  return done;
}

}  // namespace plugins::ps::mpegps
