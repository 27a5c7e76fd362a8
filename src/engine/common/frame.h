#pragma once
// Frames of the ring (see util/ring_writer.h) and their views.
//
// A frame is written by its track's writer task and then read, in place, by any number of
// reader tasks. Everything a reader gets from a frame (units, FLV body, RTP payload slices, Annex
// B pieces) is a view that stays valid while the reader holds the frame (between entering it and
// leaving it, see track/reader.h); copy what you must keep longer.
//
//   AUList  the raw units: one BLL per NAL unit (video) or audio unit, no start codes or lengths
//   AVCC    the frame as an FLV tag body (video: 5-byte header + length-prefixed NAL units;
//           audio: the audio tag header + raw data)
//   RTP     the frame as RTP packets (RTPFrame: header fields + payload slices); a sender copies
//           Packet, sets its own SequenceNumber/Timestamp and sends header + payload slices
//   ADTS    the 7-byte ADTS header of an AAC frame
//   AnnexB  ForEachAnnexB(): start code + parameter sets (key frames), then start code + unit
#include "engine/util/bll.h"
#include "engine/util/frame_lock.h"
#include "engine/util/io.h"
#include "engine/util/rtp_packet.h"
#include "engine/util/slots.h"

#include <any>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace engine::common {

using WallClock = std::chrono::system_clock;
using Duration = std::chrono::nanoseconds;

// The per-frame lock and bookkeeping every ring frame shares; T is the payload of data tracks.
template <class T>
struct DataFrame {
  uint32_t DeltaTime = 0;                 // ms since the previous frame of the track
  WallClock::time_point WriteTime{};      // when the frame was released to readers
  uint32_t Sequence = 0;                  // position in the track's stream of frames
  int64_t BytesIn = 0;                    // bytes received for this frame
  T Data{};                               // payload of data tracks
  util::FrameLock lock;

  bool StartWrite() { return lock.StartWrite(); }
  void Ready() {
    WriteTime = WallClock::now();
    lock.EndWrite();
  }
  // Enters for reading without waiting (readers that must wait use a RingReader).
  bool ReaderTryEnter() { return lock.TryEnter() == util::FrameLock::Enter::Ok; }
  void ReaderLeave() { lock.Leave(); }
  bool IsDiscarded() const { return lock.Discarded(); }
  void Reset() {
    BytesIn = 0;
    DeltaTime = 0;
  }
  uint32_t GetSequence() const { return Sequence; }
  void SetSequence(uint32_t s) { Sequence = s; }
  util::FrameLock& Lock() { return lock; }
};

// An RTP packet of a frame. Received packets keep their bytes in Raw and Packet.Payload views
// them; packets built from a frame's units carry a few inline payload bytes (FU/AU headers) and
// slices of the units (Slices), which stay valid while the frame is held.
struct RTPFrame {
  util::RTPPacket Packet;
  util::Buffer Raw;
  std::array<uint8_t, 8> Prefix{};
  uint8_t PrefixLen = 0;
  std::vector<std::span<const uint8_t>> Slices;

  bool Built() const { return PrefixLen || !Slices.empty(); }
  size_t PayloadLen() const;
  // First payload byte, 0 for an empty payload.
  uint8_t FirstByte() const;
  uint8_t H264Type() const { return FirstByte() & 0x1f; }
  uint8_t H265Type() const { return (FirstByte() >> 1) & 0x3f; }
  // Calls f(span) for each piece of the payload, in order.
  template <class F>
  void ForEachPayload(F&& f) const {
    if (!Built()) {
      if (!Packet.Payload.empty()) f(Packet.Payload);
      return;
    }
    if (PrefixLen) f(std::span<const uint8_t>(Prefix.data(), PrefixLen));
    for (auto s : Slices) f(s);
  }
  // Parses raw (kept in Raw, shared, not copied).
  util::Error Unmarshal(util::Buffer raw);
  // Header plus payload in one new buffer.
  util::Buffer Marshal() const;
  // A deep copy (its own bytes).
  RTPFrame Clone() const;
  void Clear();
};

// Parameter sets of a video track: SPS and PPS (H.264), VPS, SPS and PPS (H.265), without
// start codes.
struct ParamaterSets {
  std::vector<std::vector<uint8_t>> Sets;
  // Start code 00 00 00 01 then the set, for each set.
  std::vector<std::vector<uint8_t>> GetAnnexB() const;
  // Writes that sequence; returns the bytes written (stops at the first error).
  util::Result<size_t> WriteAnnexBTo(util::Writer& w) const;
  bool operator==(const ParamaterSets&) const = default;
};

// Small bytes owned by a frame until its next reset (FLV headers, length prefixes, RTP prefixes);
// keeps its chunks so a refilled frame allocates nothing.
class FrameArena {
 public:
  std::span<uint8_t> Alloc(size_t n);
  void Reset() {
    chunk_ = 0;
    used_ = 0;
  }
  void Release() {
    chunks_.clear();
    Reset();
  }

 private:
  static constexpr size_t kChunk = 64;  // a video frame needs 5 + 4 per unit
  struct Chunk {
    std::unique_ptr<uint8_t[]> p;
    size_t size;
  };
  std::vector<Chunk> chunks_;
  size_t chunk_ = 0;
  size_t used_ = 0;
};

// A media frame: one access unit in every view it has.
struct AVFrame : DataFrame<std::any> {
  bool IFrame = false;
  int64_t PTS = 0;  // 90 kHz
  int64_t DTS = 0;  // 90 kHz
  Duration Timestamp{0};  // on the track's own time line
  util::Buffer ADTS;
  util::BLL AVCC;
  util::Slots<RTPFrame> RTP;
  util::BLLs AUList;
  // Key frames: the track's parameter sets when the frame was completed (for Annex B views).
  std::shared_ptr<const ParamaterSets> ParamSets;

  // Recycles every view and clears IFrame, Timestamp, BytesIn, DeltaTime (PTS and DTS stay).
  void Reset();
  // Drops everything and the storage kept for reuse (a frame leaving the ring).
  void Drop();
  // The FLV body chain (moved in) becomes this frame's AVCC; ts in milliseconds (0 counts as 1).
  void WriteAVCC(uint32_t ts, util::BLL&& chain);
  // Copies the times and flags and shares the source's units.
  void Assign(const AVFrame& src);
  // Bytes owned by the frame until it is reset.
  std::span<uint8_t> Scratch(size_t n) { return arena_.Alloc(n); }

  // Calls f(span) for each piece of the frame in Annex B form.
  template <class F>
  void ForEachAnnexB(F&& f) const {
    static constexpr uint8_t kStart[4] = {0, 0, 0, 1};
    if (IFrame && ParamSets) {
      for (auto& s : ParamSets->Sets) {
        f(std::span<const uint8_t>(kStart, 4));
        f(std::span<const uint8_t>(s));
      }
    }
    for (auto& unit : AUList) {
      f(std::span<const uint8_t>(kStart, 4));
      for (auto& b : unit) f(b.Bytes());
    }
  }
  util::Result<size_t> WriteAnnexBTo(util::Writer& w) const;

 private:
  FrameArena arena_;
};

// Calls process with every non-empty piece of stream between occurrences of delimiter, in order.
template <class F>
void SplitAnnexB(std::span<const uint8_t> stream, F&& process, std::span<const uint8_t> delimiter) {
  size_t start = 0;
  const size_t n = stream.size(), d = delimiter.size();
  if (d == 0) {
    if (n) process(stream);
    return;
  }
  for (size_t i = 0; i + d <= n;) {
    if (std::equal(delimiter.begin(), delimiter.end(), stream.begin() + long(i))) {
      if (i > start) process(stream.subspan(start, i - start));
      i += d;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < n) process(stream.subspan(start));
}

// Start codes of an Annex B stream (ITU-T H.264 B.2, 3 or 4 bytes): calls f(offset, length) for
// each NAL unit, trailing zero bytes removed. Scans with memchr for the 01 of each start code.
template <class F>
void ForEachAnnexBUnit(std::span<const uint8_t> s, F&& f);

// The next start code at or after from: its offset (at the first zero of a 4-byte code) and
// length in code_len; s.size() and 0 when there is none. Uses the CPU's widest vector compares.
size_t FindStartCode(std::span<const uint8_t> s, size_t from, size_t& code_len);
// The same with a chosen instruction set (0 none, 1 AVX2, 2 AVX-512 where the CPU has them),
// for tests that compare them.
size_t FindStartCodeWith(int level, std::span<const uint8_t> s, size_t from, size_t& code_len);

template <class F>
void ForEachAnnexBUnit(std::span<const uint8_t> s, F&& f) {
  size_t code = 0;
  size_t at = FindStartCode(s, 0, code);
  size_t begin = at == s.size() ? 0 : at + code;
  if (at != 0 && at != s.size()) {
    // Bytes before the first start code form a unit of their own (a stream cut mid-unit).
    size_t end = at;
    if (end > 0) f(size_t(0), end);
  }
  if (at == s.size()) {
    if (!s.empty()) f(size_t(0), s.size());
    return;
  }
  for (;;) {
    size_t next = FindStartCode(s, begin, code);
    size_t end = next;
    while (end > begin && s[end - 1] == 0) --end;  // trailing_zero_8bits
    if (end > begin) f(begin, end - begin);
    if (next == s.size()) return;
    begin = next + code;
  }
}

}  // namespace engine::common
