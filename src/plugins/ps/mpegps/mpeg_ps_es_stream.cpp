#include "plugins/ps/mpegps/mpeg_ps_es_stream.h"

namespace plugins::ps::mpegps {

using engine::util::Error;
using engine::util::Result;

const Error ErrShortBuffer("short buffer");

namespace {
// The 33-bit time stamp at p (ISO 13818-1 2.4.3.7), its top bit dropped by the 32-bit arithmetic.
uint32_t TimeStamp(const uint8_t* p) {
  return (uint32_t{p[0]} & 0x0E) << 29 | uint32_t{p[1]} << 22 | (uint32_t{p[2]} & 0xFE) << 14 |
         uint32_t{p[3]} << 7 | uint32_t{p[4]} >> 1;
}
}  // namespace

void MpegPsEsStream::Reset(uint8_t type) {
  Type = type;
  Buffer.clear();
  handed_ = false;
  PTS = 0;
  DTS = 0;
  overflow_ = false;
}

// Twice the usual frame is kept; what a key frame needed beyond it is given back once the frame
// is done with (every camera holds one, and its key frame comes every group of pictures).
void MpegPsEsStream::Fit(std::vector<uint8_t>& v) const {
  const size_t keep = 2 * size_t(average_frame_) + 4096;
  if (v.capacity() <= keep + keep / 4) return;
  std::vector<uint8_t> smaller;
  smaller.reserve(keep);
  v.swap(smaller);
}

void MpegPsEsStream::Reclaim() {
  if (!handed_) return;
  handed_ = false;
  Buffer.clear();
  Fit(Buffer);
}

EsFrame MpegPsEsStream::Finish() { return Take(false); }

EsFrame MpegPsEsStream::Take(bool appending) {
  Reclaim();
  EsFrame done;
  if (!Buffer.empty() && !overflow_) {
    average_frame_ += (double(Buffer.size()) - average_frame_) / 16;
    if (appending) {
      done_.clear();  // the frame handed out before: done with by now
      Fit(done_);
      Buffer.swap(done_);
      done = {done_, PTS, DTS};
    } else {
      handed_ = true;
      done = {Buffer, PTS, DTS};
    }
  }
  if (!handed_) Buffer.clear();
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

  EsFrame done;
  if (pts != PTS) done = Take(true);
  PTS = pts;
  DTS = dts;

  auto body = payload.subspan(3 + header_len);
  if (overflow_) return done;
  if (Buffer.size() + body.size() > max_frame_) {
    Buffer.clear();
    overflow_ = true;
    return done;
  }
  Buffer.insert(Buffer.end(), body.begin(), body.end());
  return done;
}

}  // namespace plugins::ps::mpegps
