/*
 * Parses the server's SDP offer into a MediaOffer and writes the camera's SDP answer from it.
 * ParseOffer goes line by line and remembers whether it is inside the video section; AnswerSdp and
 * TransportName then branch on the tcp and server_listens flags it set. The offer describes the
 * server's side, so the answer states the mirrored role.
 */
#include "tools/camera/media_offer.h"

#include <charconv>

namespace tools::camera {

namespace {
// Takes the next space-separated word off rest: "video 30000 RTP/AVP 96" returns "video" and
// leaves " 30000 RTP/AVP 96". Returns an empty view once rest is used up.
std::string_view Field(std::string_view& rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  auto sp = rest.find(' ');
  auto f = rest.substr(0, sp);
  rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp);
  return f;
}
}  // namespace

std::optional<MediaOffer> ParseOffer(std::string_view sdp) {
  MediaOffer o;
  bool in_video = false, have_port = false;
  std::string session_ip, video_ip;
  while (!sdp.empty()) {
    auto nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    sdp = nl == std::string_view::npos ? std::string_view() : sdp.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 2 || line[1] != '=') continue;
    const char key = line[0];
    std::string_view value = line.substr(2);
    if (key == 'm') {
      std::string_view rest = value;
      in_video = Field(rest) == "video";
      if (!in_video) continue;
      auto port = Field(rest);
      auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), o.port);
      // The whole word must be a number that fits 16 bits and is not 0, so 70000 and "30000/2"
      // both leave the offer without a port.
      have_port = ec == std::errc() && p == port.data() + port.size() && o.port != 0;
      o.tcp = Field(rest).starts_with("TCP/");
    } else if (key == 'c') {
      // "IN IP4 <address>"
      std::string_view rest = value;
      Field(rest);
      Field(rest);
      (in_video ? video_ip : session_ip) = std::string(Field(rest));
    } else if (key == 'a' && in_video && value.starts_with("setup:")) {
      // Only "active" makes the camera listen; any other value, like a missing line, keeps the
      // server as listener.
      o.server_listens = value.substr(6) != "active";
    } else if (key == 'y') {
      o.ssrc = std::string(value);
    } else if (key == 's') {
      o.playback = value == "Playback" || value == "Download";
    }
  }
  // An address inside the video section overrides the session-level one.
  o.ip = video_ip.empty() ? session_ip : video_ip;
  if (!have_port || o.ip.empty()) return std::nullopt;
  return o;
}

std::string AnswerSdp(const MediaOffer& offer, const std::string& channel_id, const std::string& local_ip,
                      uint16_t local_port, const std::string& ssrc) {
  std::string out;
  auto line = [&](const std::string& l) { out += l + "\r\n"; };
  line("v=0");
  line("o=" + channel_id + " 0 0 IN IP4 " + local_ip);
  line(offer.playback ? "s=Playback" : "s=Play");
  line("c=IN IP4 " + local_ip);
  line("t=0 0");
  line("m=video " + std::to_string(local_port) + (offer.tcp ? " TCP/RTP/AVP 96" : " RTP/AVP 96"));
  line("a=sendonly");
  line("a=rtpmap:96 PS/90000");
  if (offer.tcp) {
    // A server that listens needs a camera that connects, hence "active" here where TransportName
    // says "TCP/passive".
    line(offer.server_listens ? "a=setup:active" : "a=setup:passive");
    line("a=connection:new");
  }
  // Uses the ssrc argument, not offer.ssrc, so the caller picks the value when the offer has none.
  line("y=" + ssrc);
  return out;
}

std::string TransportName(const MediaOffer& offer) {
  if (!offer.tcp) return "UDP";
  return offer.server_listens ? "TCP/passive" : "TCP/active";
}

}  // namespace tools::camera
