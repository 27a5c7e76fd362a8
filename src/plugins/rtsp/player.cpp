#include "plugins/rtsp/player.h"

#include <cstring>

namespace plugins::rtsp {

bool StartsKeyFrame(uint8_t b, bool h265) {
  if (h265) {
    uint8_t t = (b >> 1) & 0x3f;
    return t == 32 || (t >= 16 && t <= 21);
  }
  uint8_t t = b & 0x1f;
  return t == 7 || t == 5;
}

template <class V>
util::Error RTPWriter::SendAll(std::span<const V> ps, bool is_video) {
  const RTPOut& out = is_video ? video : audio;
  if (!out.set || ps.empty()) return {};
  // Each packet: its stored header with the payload type our description announced, behind the
  // interleaved frame head ($, channel, length) on the RTSP connection. All heads first: views
  // into head_ stay valid.
  const size_t prefix = out.channel ? 4 : 0;
  size_t heads = 0;
  for (auto& p : ps) heads += p.Raw.empty() ? 0 : prefix + p.Raw[0].size();
  head_.resize(heads);
  bufs_.clear();
  size_t at = 0;
  for (auto& p : ps) {
    if (p.Raw.empty()) continue;
    const auto& h = p.Raw[0];
    const size_t len = asio::buffer_size(p.Raw);
    if (prefix && len > 0xffff) continue;  // cannot be framed (RFC 2326 10.12); packets are far smaller
    uint8_t* d = head_.data() + at;
    if (prefix) {
      d[0] = '$';
      d[1] = *out.channel;
      d[2] = uint8_t(len >> 8);
      d[3] = uint8_t(len);
    }
    std::memcpy(d + prefix, h.data(), h.size());
    if (h.size() >= 2) d[prefix + 1] = uint8_t((d[prefix + 1] & 0x80) | (out.payloadType & 0x7f));
    const size_t first = bufs_.size();
    bufs_.emplace_back(d, prefix + h.size());
    bufs_.insert(bufs_.end(), p.Raw.begin() + 1, p.Raw.end());
    at += prefix + h.size();
    if (!prefix) {  // over UDP: a datagram per packet
      const std::span<const asio::const_buffer> one(bufs_.data() + first, bufs_.size() - first);
      if (!ports_ || !out.addr || !ports_->SendRTP(*out.addr, one)) ++udp_dropped_;
    }
  }
  if (!prefix || bufs_.empty()) return {};
  flv::TagKind kind = flv::TagKind::Frame;
  if (is_video && StartsKeyFrame(ps.front().Source.FirstByte(), videoH265)) kind = flv::TagKind::Key;
  // A frame leaves in one gathered write; audio rides along with the next video frame's write,
  // as FLV viewers' audio tags do (the sender holds nothing when there is no video).
  return sender_->Send(bufs_, kind, !is_video);
}

// Used from the header's SendFrame in other files: without these only a unity build links.
template util::Error RTPWriter::SendAll(std::span<const engine::VideoRTP>, bool);
template util::Error RTPWriter::SendAll(std::span<const engine::AudioRTP>, bool);

}  // namespace plugins::rtsp
