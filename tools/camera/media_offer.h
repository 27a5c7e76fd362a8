#pragma once
// The media part of a GB/T 28181 INVITE: the server's SDP offer and the camera's answer.
// Sans-IO.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tools::camera {

struct MediaOffer {
  std::string ip;            // c= address the server receives on (or connects from)
  uint16_t port = 0;         // m=video port
  bool tcp = false;          // TCP/RTP/AVP
  bool server_listens = true;  // TCP: a=setup:passive (or none); false for a=setup:active
  std::string ssrc;          // y= as written; empty when absent
  bool playback = false;     // s=Playback
};

// The offer, or nullopt when it names no video port or address.
std::optional<MediaOffer> ParseOffer(std::string_view sdp);

// The camera's answer: sendonly PS on payload type 96 from local_ip:local_port, the same
// transport, the opposite TCP setup role and the offered SSRC.
std::string AnswerSdp(const MediaOffer& offer, const std::string& channel_id, const std::string& local_ip,
                      uint16_t local_port, const std::string& ssrc);

// "TCP/passive", "TCP/active" (the server's role) or "UDP".
std::string TransportName(const MediaOffer& offer);

}  // namespace tools::camera
