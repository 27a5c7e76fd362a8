#pragma once
// What a subscriber's playback hands to it (Subscriber::OnVideoFrame, OnFLV, ...). Every value
// is a view into the track's ring: valid only during the call, while the reader holds the frame.
// Copy what must be kept longer. No media bytes are copied to build them.
#include "engine/common/frame.h"
#include "engine/io_conn.h"
#include "engine/util/io.h"

#include <boost/asio/buffer.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace engine {

namespace track {
class Media;
}

enum class PlayMode : uint8_t { Raw = 0, RTP = 1, FLV = 2 };

// One video frame (Raw mode); PTS and DTS in 90 kHz on the subscriber's time line.
struct VideoFrame {
  const common::AVFrame& Frame;
  track::Media& Track;
  uint32_t AbsTime = 0;  // ms
  uint32_t PTS = 0;
  uint32_t DTS = 0;

  // Annex B: for a key frame each parameter set, then each NAL unit, each behind 00 00 00 01.
  std::vector<asio::const_buffer> GetAnnexB() const;
  util::Result<size_t> WriteAnnexBTo(util::Writer& w) const;
  asio::awaitable<util::Error> WriteAnnexBTo(AsyncWriter& w) const;
};

// One audio frame (Raw mode).
struct AudioFrame {
  const common::AVFrame& Frame;
  track::Media& Track;
  uint32_t AbsTime = 0;
  uint32_t PTS = 0;
  uint32_t DTS = 0;

  // The ADTS header (AAC) followed by the frame's units.
  std::vector<asio::const_buffer> GetADTS() const;
  // The units only.
  util::Result<size_t> WriteRawTo(util::Writer& w) const;
  asio::awaitable<util::Error> WriteRawTo(AsyncWriter& w) const;
};

// One RTP packet (RTP mode): a copy of the stored header with the subscriber's own sequence
// number and time stamp, and the packet's bytes (that header, then the payload pieces).
struct RTPValue {
  util::RTPPacket Packet;
  const common::RTPFrame& Source;
  std::span<const asio::const_buffer> Raw;
};
struct VideoRTP : RTPValue {};
struct AudioRTP : RTPValue {};

// One FLV tag with its trailing previous-tag size: [11-byte tag header, body..., 4 bytes].
struct FLVFrame {
  std::span<const asio::const_buffer> Buffers;

  bool IsAudio() const { return First() == 8; }
  bool IsVideo() const { return First() == 9; }
  size_t Size() const { return asio::buffer_size(Buffers); }
  util::Error WriteTo(util::Writer& w) const;
  asio::awaitable<util::Error> WriteTo(AsyncWriter& w) const { return w.WriteBuffers(Buffers); }

 private:
  uint8_t First() const {
    return Buffers.empty() || Buffers[0].size() == 0 ? 0 : *static_cast<const uint8_t*>(Buffers[0].data());
  }
};

// The video decoder configuration as an FLV video tag body.
struct VideoDeConf {
  std::span<const uint8_t> Bytes;
  std::span<const uint8_t> WithOutRTMP() const { return Bytes.size() > 5 ? Bytes.subspan(5) : std::span<const uint8_t>(); }
};
// The audio decoder configuration as an FLV audio tag body.
struct AudioDeConf {
  std::span<const uint8_t> Bytes;
  std::span<const uint8_t> WithOutRTMP() const { return Bytes.size() > 2 ? Bytes.subspan(2) : std::span<const uint8_t>(); }
};

}  // namespace engine
