#pragma once
// RTP packet codec (RFC 3550 header with CSRC list, header extension and padding; RFC 8285
// one-byte and two-byte extension elements). Parsing never copies: the extension data and payload
// are views into the bytes given to Unmarshal, which must outlive the packet's use of them.
#include "engine/util/error.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace engine::util {

extern const Error ErrRTPTooShort;        // "rtp packet too short"
extern const Error ErrRTPVersion;         // "rtp version is not 2"
extern const Error ErrRTPHeaderSize;      // "rtp header size exceeds packet"
extern const Error ErrRTPPadding;         // "rtp padding size invalid"
extern const Error ErrRTPExtension;       // "rtp header extension malformed"
extern const Error ErrRTPBufferTooSmall;  // "rtp marshal buffer too small"

struct RTPPacket {
  static constexpr size_t kFixedHeader = 12;
  static constexpr uint16_t kOneByteProfile = 0xBEDE;

  uint8_t Version = 2;
  bool Padding = false;
  bool Extension = false;
  bool Marker = false;
  uint8_t PayloadType = 0;
  uint16_t SequenceNumber = 0;
  uint32_t Timestamp = 0;
  uint32_t SSRC = 0;
  uint8_t CSRCCount = 0;
  std::array<uint32_t, 15> CSRC{};
  uint16_t ExtensionProfile = 0;
  std::span<const uint8_t> ExtensionData;  // the extension body (a multiple of 4 bytes)
  std::span<const uint8_t> Payload;
  uint8_t PaddingSize = 0;

  Error Unmarshal(std::span<const uint8_t> raw);

  size_t HeaderSize() const;
  size_t MarshalSize() const { return HeaderSize() + Payload.size() + PaddingSize; }
  // Writes the header; returns its size, or 0 when out is too small.
  size_t MarshalHeaderTo(std::span<uint8_t> out) const;
  // Writes header, payload and padding; returns the size.
  Result<size_t> MarshalTo(std::span<uint8_t> out) const;

  struct Ext {
    uint8_t id;
    std::span<const uint8_t> data;
  };
  // Calls f(Ext) for each RFC 8285 element; ErrRTPExtension when the elements overrun the body.
  // Other profiles carry no elements.
  template <class F>
  Error ForEachExtension(F&& f) const;
  // The data of extension id, empty when absent.
  std::span<const uint8_t> GetExtension(uint8_t id) const;
};

template <class F>
Error RTPPacket::ForEachExtension(F&& f) const {
  if (!Extension) return {};
  const auto& d = ExtensionData;
  size_t i = 0;
  if (ExtensionProfile == kOneByteProfile) {
    while (i < d.size()) {
      uint8_t id = d[i] >> 4;
      size_t len = size_t(d[i] & 0x0f) + 1;
      if (id == 0) {  // padding byte
        ++i;
        continue;
      }
      if (id == 15) break;
      if (i + 1 + len > d.size()) return ErrRTPExtension;
      f(Ext{id, d.subspan(i + 1, len)});
      i += 1 + len;
    }
  } else if ((ExtensionProfile & 0xfff0) == 0x1000) {
    while (i < d.size()) {
      uint8_t id = d[i];
      if (id == 0) {
        ++i;
        continue;
      }
      if (i + 2 > d.size()) return ErrRTPExtension;
      size_t len = d[i + 1];
      if (i + 2 + len > d.size()) return ErrRTPExtension;
      f(Ext{id, d.subspan(i + 2, len)});
      i += 2 + len;
    }
  }
  return {};
}

}  // namespace engine::util
