#pragma once
// Assembler of one elementary stream: joins the payloads of its PES packets into whole frames. A
// frame ends when a PES packet with a different PTS arrives (ISO 13818-1 2.4.3.6 fields).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/util/error.h"

namespace plugins::ps::mpegps {

extern const engine::util::Error ErrShortBuffer;  // "short buffer": PES shorter than its header

// A finished frame; data is empty when a PES packet finished none.
struct EsFrame {
  std::span<const uint8_t> data;
  uint32_t pts = 0;
  uint32_t dts = 0;
};

class MpegPsEsStream {
 public:
  MpegPsEsStream(uint8_t type, size_t max_frame) : Type(type), max_frame_(max_frame) {}

  // Starts over for a new map entry: the frame being assembled is dropped.
  void Reset(uint8_t type);

  // payload: the PES packet after its 16-bit length (flags at 1, header-data length at 2). Returns
  // the frame this packet finished, valid until the next call. A frame that would grow beyond
  // max_frame is dropped whole.
  engine::util::Result<EsFrame> parsePESPacket(std::span<const uint8_t> payload);
  // Ends the frame being assembled (its last byte is known to have come) and returns it, valid
  // until the next call; a PES packet with the same PTS then starts a frame of its own.
  EsFrame Finish();
  // The frame Finish handed out is done with and the next one is not near: all memory is given
  // back (a camera sends nothing for most of a frame time; the next frame's room comes back then).
  void Release();

  uint8_t Type;
  // The frame being assembled, behind the frame handed out last (until the next call drops it).
  std::vector<uint8_t> Buffer;
  uint32_t PTS = 0;
  uint32_t DTS = 0;

 private:
  // Hands out what Buffer holds as the finished frame, with room behind it for `room` more bytes
  // of the next frame, so that appending them does not move it.
  EsFrame Take(size_t room);
  // Drops the frame handed out, giving back memory beyond twice the usual frame.
  void Reclaim();
  // The room a frame is given: twice the usual frame and 4 KiB.
  size_t UsualRoom() const { return 2 * size_t(average_frame_) + 4096; }

  size_t handed_ = 0;         // bytes at Buffer's front that are the frame handed out
  double average_frame_ = 0;  // bytes, a running mean
  size_t max_frame_;
  bool overflow_ = false;  // the current frame outgrew max_frame_ and is being skipped
};

}  // namespace plugins::ps::mpegps
