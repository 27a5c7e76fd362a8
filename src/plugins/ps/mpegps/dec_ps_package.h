#pragma once
// Sans-IO MPEG-2 program stream demuxer (ISO 13818-1 2.5) for one stream of RTP payloads. It collects
// one pack at a time and takes the pack apart when the next pack header arrives, handing whole
// frames of the video stream 0xE0 and the audio stream 0xC0 and every program stream map to an
// EsHandler. Frames flow only for the elementary streams a map has named. No time, no codec
// decisions: the map's stream type byte travels with every frame.
//
// Use (one owner, one thread; e.g. the PS publisher):
//   DecPSPackage demux;
//   demux.SetEsHandler(&handler);
//   for each RTP payload in sequence order: demux.Feed(payload);
//   on a sequence gap: demux.Lost();    // the pack with the hole is never taken apart
//
// A pack must begin at the start of a payload (as GB/T 28181 devices send it); bytes before the first
// pack header are dropped. A pack is taken apart when another pack header follows, or at once when
// its payload came with the RTP marker bit, the pack's packets add up to its bytes and the device's
// markers have proved to end frames (kTrustedMarkers in a row, each followed by a pack header whose
// video starts a new frame); the frames it finished then go out without waiting for the next frame.
// A marker followed by anything else, or by a pack that continues the frame, makes the demuxer wait
// for the next pack header from then on. A frame handed on at its marker leaves the demuxer holding
// no room for the pack or the frames until the next pack comes.
// A map adds the streams it names; naming a stream again with another stream type starts its frame
// assembly over (the pending frame is dropped), with the same type it changes nothing.
// Robust against any input: every read is bounds-checked, a pack is capped at kMaxPackSize and a
// frame at kMaxVideoFrame / kMaxAudioFrame (the oversized pack or frame is dropped whole).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/util/error.h"
#include "plugins/ps/mpegps/es_handler.h"
#include "plugins/ps/mpegps/io_buffer.h"
#include "plugins/ps/mpegps/mpeg_ps_es_stream.h"

namespace plugins::ps::mpegps {

extern const engine::util::Error ErrBadProgramStreamMap;  // map shorter than its fixed fields

inline constexpr uint32_t kPackStartCode = 0x000001BA;
inline constexpr uint32_t kSystemHeaderStartCode = 0x000001BB;
inline constexpr uint32_t kProgramStreamMapStartCode = 0x000001BC;
inline constexpr uint32_t kAudioStartCode = 0x000001C0;
inline constexpr uint32_t kVideoStartCode = 0x000001E0;

// The IOBuffer base holds the pack being collected; Len() and Reset() are for the owner.
class DecPSPackage : public IOBuffer {
 public:
  static constexpr size_t kMaxPackSize = size_t{8} << 20;
  static constexpr size_t kMaxVideoFrame = size_t{8} << 20;
  static constexpr size_t kMaxAudioFrame = size_t{1} << 20;

  // The handler must outlive the demuxer's use and must not call back into it.
  void SetEsHandler(EsHandler* handler) { handler_ = handler; }

  static constexpr int kTrustedMarkers = 3;

  // The next RTP payload of the stream; marker: the RTP packet's marker bit.
  void Feed(std::span<const uint8_t> data, bool marker = false);
  // Payloads were lost: the pack being collected and the frames being assembled (whose rest may
  // have been in the lost bytes) are dropped; the map's streams stay known.
  void Lost();

  // Takes apart the collected pack, starting just after its pack start code. Ends with the first
  // error; ErrEndOfData is also how a whole pack ends (start codes are read until bytes run out).
  engine::util::Error Read();
  // A 16-bit big-endian length and a view of that many bytes.
  engine::util::Result<std::span<const uint8_t>> ReadPayload();
  // Reads a program stream map packet (after its start code), updates the assemblers and reports it.
  engine::util::Error decProgramStreamMap();

  // The assemblers, present once a map named them.
  const std::optional<MpegPsEsStream>& audio() const { return audio_; }
  const std::optional<MpegPsEsStream>& video() const { return video_; }

  // The device's markers end frames (see above).
  bool MarkersTrusted() const { return !markers_broken_ && markers_seen_ >= kTrustedMarkers; }

 private:
  engine::util::Error ReadElementary(std::optional<MpegPsEsStream>& es, bool is_video);
  // The collected pack ends exactly where its last packet's length says.
  bool PackComplete() const;
  // Takes apart the collected pack (its start code still unread) and empties the buffer.
  void TakeApart();
  void Emit(const EsFrame& frame, uint8_t type, bool is_video);
  // The room a pack is given: twice the usual pack and 4 KiB.
  size_t UsualPackRoom() const { return 2 * size_t(average_pack_) + 4096; }

  EsHandler* handler_ = nullptr;
  std::optional<MpegPsEsStream> audio_;
  std::optional<MpegPsEsStream> video_;
  bool after_marker_ = false;
  bool check_continuation_ = false;  // the first video packet of this pack must start a frame
  bool markers_broken_ = false;
  int markers_seen_ = 0;
  double average_pack_ = 0;  // bytes, a running mean
};

}  // namespace plugins::ps::mpegps
