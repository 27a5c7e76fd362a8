/*
 * Sorts FLV tags by their first body bytes and wraps them for the viewer's transport. A tag from
 * playback gets its kind, then a chunk or WebSocket header is built in head_, the views are strung
 * together in bufs_ and the sender gets them in one call. The next message reuses both members, so
 * the sender must have written or copied the bytes before it returns.
 */
#include "plugins/flv/flv_viewer.h"

#include "plugins/flv/ws_frame.h"

#include <algorithm>
#include <cstdio>

namespace plugins::flv {

namespace {
// Byte i of the tag body (after the 11-byte header buffer), 0 past the end.
uint8_t BodyByte(std::span<const asio::const_buffer> tag, size_t i) {
  // Both ends are left out: buffer 0 is the tag header, and the loop stops before the last buffer.
  for (size_t b = 1; b + 1 < tag.size(); ++b) {
    if (i < tag[b].size()) return static_cast<const uint8_t*>(tag[b].data())[i];
    i -= tag[b].size();
  }
  return 0;
}
}  // namespace

TagKind KindOf(std::span<const asio::const_buffer> tag) {
  if (tag.empty() || tag[0].size() == 0) return TagKind::Header;
  uint8_t type = *static_cast<const uint8_t*>(tag[0].data());
  uint8_t b0 = BodyByte(tag, 0);
  if (type == 9) {
    if (b0 & 0x80) {
      // Extended video tag header: frame type in bits 4-6, packet type 0 = sequence start.
      if ((b0 & 0x0f) == 0) return TagKind::Header;
      // 0x91 gives frame type 1 and so Key, 0xa1 gives 2 and so Frame.
      return ((b0 >> 4) & 7) == 1 ? TagKind::Key : TagKind::Frame;
    }
    uint8_t codec = b0 & 0x0f;
    // With these codecs the second byte is the packet type: 0x17 0x00 is a Header, 0x17 0x01 a Key
    // and 0x27 0x01 a Frame.
    if ((codec == 7 || codec == 12 || codec == 13) && BodyByte(tag, 1) == 0) return TagKind::Header;
    return (b0 >> 4) == 1 ? TagKind::Key : TagKind::Frame;
  }
  if (type == 8) {
    if ((b0 >> 4) == 10 && BodyByte(tag, 1) == 0) return TagKind::Header;
    return TagKind::Frame;
  }
  return TagKind::Header;
}

std::array<uint8_t, 13> FileHeader(bool audio, bool video) {
  return {'F', 'L', 'V', 1, uint8_t((audio ? 4 : 0) | (video ? 1 : 0)), 0, 0, 0, 9, 0, 0, 0, 0};
}

util::Error FLVViewer::SendMessage(std::span<const asio::const_buffer> msg, TagKind kind, bool cork) {
  size_t size = asio::buffer_size(msg);
  bufs_.clear();
  switch (framing_) {
    case Framing::Raw:
      return sender_->Send(msg, kind, cork);
    case Framing::Chunked: {
      // Sixteen hex digits, CR LF and the terminating zero need 19 bytes, so head_ holds the
      // longest size line.
      int n = std::snprintf(reinterpret_cast<char*>(head_.data()), head_.size(), "%zx\r\n", size);
      bufs_.emplace_back(head_.data(), size_t(n));
      bufs_.insert(bufs_.end(), msg.begin(), msg.end());
      bufs_.emplace_back("\r\n", 2);
      break;
    }
    case Framing::WebSocket: {
      std::array<uint8_t, 10> h;
      size_t n = ws::FrameHeader(ws::kBinary, size, h);
      std::copy(h.begin(), h.begin() + ptrdiff_t(n), head_.begin());
      bufs_.emplace_back(head_.data(), n);
      bufs_.insert(bufs_.end(), msg.begin(), msg.end());
      break;
    }
  }
  return sender_->Send(bufs_, kind, cork);
}

asio::awaitable<util::Error> FLVViewer::OnFLV(const engine::FLVFrame& f) {
  // Audio tags are small and frequent: they ride along with the next video tag.
  co_return SendMessage(f.Buffers, KindOf(f.Buffers), f.IsAudio());
}

}  // namespace plugins::flv
