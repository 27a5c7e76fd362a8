#pragma once
// RTSPPlayer: a subscriber that plays a stream's RTP form to one RTSP client, over the RTSP
// connection (interleaved, through the FLV plugin's TagSender and its slow-viewer policy) or
// as UDP datagrams from the shared RTP port. Its hooks run on the playback's strand, which is
// nested in the connection's strand, so they share the connection's writer with the session.
#include "engine/subscriber.h"
#include "plugins/flv/tag_sender.h"
#include "plugins/rtsp/udp_ports.h"

#include <optional>

namespace plugins::rtsp {

// Where one track's packets go.
struct RTPOut {
  bool set = false;
  uint8_t payloadType = 0;
  // Over the RTSP connection: its interleaved RTP channel.
  std::optional<uint8_t> channel;
  // Over UDP: the client's RTP address.
  std::optional<udp::endpoint> addr;
};

// Sends a subscriber's stored RTP packets to one peer, with the payload types its description
// announced: interleaved on the RTSP connection (one gathered write per video frame) or as UDP
// datagrams. Used by the server's players and by pushers, on their connection's strand.
class RTPWriter {
 public:
  RTPWriter(std::shared_ptr<flv::TagSender> sender, std::shared_ptr<UDPPorts> ports)
      : sender_(std::move(sender)), ports_(std::move(ports)) {}

  // Set before playback starts (SETUP), read during it.
  RTPOut video, audio;
  bool videoH265 = false;

  // A frame's packets: interleaved, all in one gathered write; over UDP, one datagram each.
  util::Error SendFrame(std::span<const engine::VideoRTP> ps) { return SendAll(ps, true); }
  util::Error SendFrame(std::span<const engine::AudioRTP> ps) { return SendAll(ps, false); }
  uint64_t UDPDropped() const { return udp_dropped_; }

 private:
  template <class V>
  util::Error SendAll(std::span<const V> ps, bool is_video);

  std::shared_ptr<flv::TagSender> sender_;
  std::shared_ptr<UDPPorts> ports_;
  std::vector<uint8_t> head_;
  std::vector<asio::const_buffer> bufs_;
  uint64_t udp_dropped_ = 0;
};

class RTSPPlayer : public engine::Subscriber {
 public:
  RTSPPlayer(std::shared_ptr<flv::TagSender> sender, std::shared_ptr<UDPPorts> ports)
      : out(std::move(sender), std::move(ports)) {}

  RTPWriter out;

  asio::awaitable<util::Error> OnVideoRTPFrame(std::span<const engine::VideoRTP> ps) override {
    co_return out.SendFrame(ps);
  }
  asio::awaitable<util::Error> OnAudioRTPFrame(std::span<const engine::AudioRTP> ps) override {
    co_return out.SendFrame(ps);
  }
};

// True when an RTP payload begins a key frame: the parameter sets that lead every key frame of
// the RTP form (H.264 SPS, H.265 VPS), or an IDR picture of either.
bool StartsKeyFrame(uint8_t first_payload_byte, bool h265);

}  // namespace plugins::rtsp
