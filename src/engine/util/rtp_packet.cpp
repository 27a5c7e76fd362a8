/*
 * Converts RTP packets between wire bytes and the fields of RTPPacket, with multi-byte numbers in
 * big-endian order. Unmarshal walks one offset through the fixed header, CSRC list and extension,
 * checking bounds before it reads each part, then trims padding to find the payload. MarshalTo
 * checks the size of the whole packet first, has MarshalHeaderTo write the header, and appends
 * payload and padding.
 */
#include "engine/util/rtp_packet.h"

#include <cstring>

namespace engine::util {

const Error ErrRTPTooShort("rtp packet too short");
const Error ErrRTPVersion("rtp version is not 2");
const Error ErrRTPHeaderSize("rtp header size exceeds packet");
const Error ErrRTPPadding("rtp padding size invalid");
const Error ErrRTPExtension("rtp header extension malformed");
const Error ErrRTPBufferTooSmall("rtp marshal buffer too small");

namespace {
uint16_t BE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t BE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void PutBE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
}  // namespace

// RFC 3550 5.1
Error RTPPacket::Unmarshal(std::span<const uint8_t> raw) {
  if (raw.size() < kFixedHeader) return ErrRTPTooShort;
  const uint8_t* p = raw.data();
  // Fields are overwritten as parsing goes, so after an error the packet holds a mix of new and
  // old values.
  Version = p[0] >> 6;
  if (Version != 2) return ErrRTPVersion;
  Padding = p[0] & 0x20;
  Extension = p[0] & 0x10;
  CSRCCount = p[0] & 0x0f;
  Marker = p[1] & 0x80;
  PayloadType = p[1] & 0x7f;
  SequenceNumber = BE16(p + 2);
  Timestamp = BE32(p + 4);
  SSRC = BE32(p + 8);
  size_t off = kFixedHeader + size_t(CSRCCount) * 4;
  if (off > raw.size()) return ErrRTPHeaderSize;
  for (int i = 0; i < CSRCCount; ++i) CSRC[size_t(i)] = BE32(p + kFixedHeader + 4 * i);
  // Cleared first so that a reused packet without an extension keeps no view into earlier bytes.
  ExtensionProfile = 0;
  ExtensionData = {};
  if (Extension) {
    if (off + 4 > raw.size()) return ErrRTPHeaderSize;
    ExtensionProfile = BE16(p + off);
    size_t len = size_t(BE16(p + off + 2)) * 4;
    off += 4;
    if (off + len > raw.size()) return ErrRTPHeaderSize;
    ExtensionData = raw.subspan(off, len);
    off += len;
  }
  size_t end = raw.size();
  PaddingSize = 0;
  if (Padding) {
    if (end == off) return ErrRTPPadding;
    PaddingSize = raw[end - 1];
    // The last byte counts itself, so zero is invalid. With 20 bytes, off 12 and a last byte of 4,
    // end becomes 16 and the payload is 4 bytes.
    if (PaddingSize == 0 || PaddingSize > end - off) return ErrRTPPadding;
    end -= PaddingSize;
  }
  Payload = raw.subspan(off, end - off);
  return {};
}

size_t RTPPacket::HeaderSize() const {
  size_t n = kFixedHeader + size_t(CSRCCount & 0x0f) * 4;
  // The data is rounded up to 32-bit words after a 4-byte preamble: 5 bytes take 8, so without
  // CSRCs the header is 24 bytes.
  if (Extension) n += 4 + (ExtensionData.size() + 3) / 4 * 4;
  return n;
}

size_t RTPPacket::MarshalHeaderTo(std::span<uint8_t> out) const {
  size_t n = HeaderSize();
  if (out.size() < n) return 0;
  uint8_t* p = out.data();
  uint8_t cc = CSRCCount & 0x0f;
  // The padding bit follows PaddingSize, not the Padding flag, so it agrees with the bytes
  // MarshalTo appends.
  p[0] = uint8_t(2 << 6 | (PaddingSize ? 0x20 : 0) | (Extension ? 0x10 : 0) | cc);
  p[1] = uint8_t((Marker ? 0x80 : 0) | (PayloadType & 0x7f));
  PutBE16(p + 2, SequenceNumber);
  PutBE32(p + 4, Timestamp);
  PutBE32(p + 8, SSRC);
  size_t off = kFixedHeader;
  for (int i = 0; i < cc; ++i, off += 4) PutBE32(p + off, CSRC[size_t(i)]);
  if (Extension) {
    size_t words = (ExtensionData.size() + 3) / 4;
    PutBE16(p + off, ExtensionProfile);
    PutBE16(p + off + 2, uint16_t(words));
    off += 4;
    if (!ExtensionData.empty()) std::memcpy(p + off, ExtensionData.data(), ExtensionData.size());
    std::memset(p + off + ExtensionData.size(), 0, words * 4 - ExtensionData.size());
  }
  return n;
}

Result<size_t> RTPPacket::MarshalTo(std::span<uint8_t> out) const {
  size_t total = MarshalSize();
  if (out.size() < total) return ErrRTPBufferTooSmall;
  size_t off = MarshalHeaderTo(out);
  if (!Payload.empty()) std::memcpy(out.data() + off, Payload.data(), Payload.size());
  off += Payload.size();
  if (PaddingSize) {
    std::memset(out.data() + off, 0, PaddingSize - 1u);
    out[off + PaddingSize - 1] = PaddingSize;
  }
  return total;
}

// The first non-empty element with this id wins. The walk's error is ignored, so an element ahead
// of a malformed one is still found.
std::span<const uint8_t> RTPPacket::GetExtension(uint8_t id) const {
  std::span<const uint8_t> found;
  ForEachExtension([&](const Ext& e) {
    if (e.id == id && found.empty()) found = e.data;
  });
  return found;
}

}  // namespace engine::util
