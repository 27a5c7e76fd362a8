#include "plugins/gb28181/gb28181_config.h"

#include <charconv>

namespace plugins::gb28181 {

namespace {
bool ParsePort(std::string_view s, uint16_t& out) {
  if (s.empty()) return false;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

std::vector<uint16_t> ParsePortSpec(std::string_view spec, std::string* protocol) {
  auto colon = spec.find(':');
  std::string_view proto = colon == std::string_view::npos ? spec : spec.substr(0, colon);
  std::string_view ports = colon == std::string_view::npos ? std::string_view() : spec.substr(colon + 1);
  if (protocol) *protocol = std::string(proto);
  auto dash = ports.find('-');
  if (dash != std::string_view::npos && ports.find('-', dash + 1) == std::string_view::npos) {
    uint16_t a, b;
    if (ParsePort(ports.substr(0, dash), a) && ParsePort(ports.substr(dash + 1), b) && a < b) return {a, b};
  }
  uint16_t n;
  if (ParsePort(ports, n)) return {n};
  return {};
}

void GB28181Config::ApplyPortSpecs() {
  if (Port.Sip != "udp:5060") {
    auto ports = ParsePortSpec(Port.Sip);
    if (!ports.empty()) SipPort = ports[0];
  }
  if (Port.Media != "tcp:58200") {
    std::string proto;
    auto ports = ParsePortSpec(Port.Media, &proto);
    if (!ports.empty()) MediaNetwork = proto;
    if (ports.size() == 2) {
      MediaPortMin = ports[0];
      MediaPortMax = ports[1];
    } else if (ports.size() == 1) {
      MediaPortMin = 0;
      MediaPortMax = 0;
      MediaPort = ports[0];
    }
  }
}

bool GB28181Config::IsMediaNetworkTCP() const { return Lower(MediaNetwork) == "tcp"; }

}  // namespace plugins::gb28181
