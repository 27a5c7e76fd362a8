#pragma once
// Receiver of what the program stream demuxer finds. All calls are made synchronously from inside
// DecPSPackage::Feed, on the thread that feeds it, in stream order.
#include <cstdint>
#include <span>

namespace plugins::ps::mpegps {

class EsHandler {
 public:
  virtual ~EsHandler() = default;

  // One whole audio frame of the stream 0xC0. stream_type is the type byte its map gave (0x0F AAC,
  // 0x90 G.711 A-law, ...). pts/dts are 90 kHz ticks, the low 32 bits of the 33-bit stream values;
  // dts equals pts when the stream carried none. frame is valid only until this call returns.
  virtual void ReceiveAudio(uint8_t stream_type, std::span<const uint8_t> frame, uint32_t pts,
                            uint32_t dts) = 0;
  // A program stream map: its bytes after the 16-bit length field (ISO 13818-1 2.5.4, CRC included),
  // and whether an audio and a video elementary stream are known after it (maps add or replace
  // streams, never remove them). Prefix 00 00 01 BC and the big-endian length to rebuild the packet.
  virtual void ReceivePSM(std::span<const uint8_t> psm, bool has_audio, bool has_video) = 0;
  // One whole video access unit of the stream 0xE0 (Annex B bytes as the device sent them, type 0x1B
  // H.264, 0x24 H.265, others as the device chose). Same rules as ReceiveAudio.
  virtual void ReceiveVideo(uint8_t stream_type, std::span<const uint8_t> frame, uint32_t pts,
                            uint32_t dts) = 0;
};

}  // namespace plugins::ps::mpegps
