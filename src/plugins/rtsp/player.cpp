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
  if (!out.channel) {
    for (auto& p : ps) {
      if (auto err = Send(p, is_video)) return err;
    }
    return {};
  }
  // Each packet behind its interleaved frame head ($, channel, length) and its stored header with
  // the payload type our description announced. All heads first: views into head_ stay valid.
  size_t heads = 0;
  for (auto& p : ps) heads += p.Raw.empty() ? 0 : 4 + p.Raw[0].size();
  head_.resize(heads);
  bufs_.clear();
  size_t at = 0;
  for (auto& p : ps) {
    if (p.Raw.empty()) continue;
    const auto& h = p.Raw[0];
    const size_t len = asio::buffer_size(p.Raw);
    if (len > 0xffff) continue;  // cannot be framed (RFC 2326 10.12); packets are far smaller
    uint8_t* d = head_.data() + at;
    d[0] = '$';
    d[1] = *out.channel;
    d[2] = uint8_t(len >> 8);
    d[3] = uint8_t(len);
    std::memcpy(d + 4, h.data(), h.size());
    if (h.size() >= 2) d[5] = uint8_t((d[5] & 0x80) | (out.payloadType & 0x7f));
    bufs_.emplace_back(d, 4 + h.size());
    bufs_.insert(bufs_.end(), p.Raw.begin() + 1, p.Raw.end());
    at += 4 + h.size();
  }
  if (bufs_.empty()) return {};
  flv::TagKind kind = flv::TagKind::Frame;
  if (is_video && StartsKeyFrame(ps.front().Source.FirstByte(), videoH265)) kind = flv::TagKind::Key;
  // Audio rides along with the next video frame's write, as FLV viewers' audio tags do (the
  // sender holds nothing when there is no video).
  return sender_->Send(bufs_, kind, !is_video);
}

util::Error RTPWriter::Send(const engine::RTPValue& p, bool is_video) {
  const RTPOut& out = is_video ? video : audio;
  if (!out.set || p.Raw.empty()) return {};
  // The stored header, with the payload type our description announced.
  const auto& h = p.Raw[0];
  const size_t prefix = out.channel ? 4 : 0;
  head_.resize(prefix + h.size());
  std::memcpy(head_.data() + prefix, h.data(), h.size());
  if (h.size() >= 2) head_[prefix + 1] = uint8_t((head_[prefix + 1] & 0x80) | (out.payloadType & 0x7f));
  bufs_.clear();
  bufs_.emplace_back(head_.data(), head_.size());
  bufs_.insert(bufs_.end(), p.Raw.begin() + 1, p.Raw.end());
  if (!out.channel) {
    if (!ports_ || !out.addr || !ports_->SendRTP(*out.addr, bufs_)) ++udp_dropped_;
    return {};
  }
  size_t len = asio::buffer_size(bufs_) - 4;
  if (len > 0xffff) return {};  // cannot be framed (RFC 2326 10.12); packets are far smaller
  head_[0] = '$';
  head_[1] = *out.channel;
  head_[2] = uint8_t(len >> 8);
  head_[3] = uint8_t(len);
  flv::TagKind kind = flv::TagKind::Frame;
  if (is_video) {
    if (StartsKeyFrame(p.Source.FirstByte(), videoH265)) kind = flv::TagKind::Key;
  }
  // The packets of a frame leave together with its last one (marked), in one gathered write;
  // audio packets are small and frequent and ride along with the next video frame, as FLV
  // viewers' audio tags do (the sender holds nothing when there is no video).
  return sender_->Send(bufs_, kind, is_video ? !p.Packet.Marker : true);
}

}  // namespace plugins::rtsp
