// A session description as a publisher ANNOUNCEs it: parsed, and each medium's parameters
// decoded as the publisher's tracks would take them (sprop sets, AAC config).
#include "plugins/rtsp/sdp.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plugins::rtsp;
  auto sdp = ParseSDP(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!sdp) return 0;
  for (auto& m : sdp->media) {
    for (auto& [k, v] : m.fmtp) {
      if (k.starts_with("sprop-")) {
        std::string_view sets = v;
        while (!sets.empty()) {
          auto comma = sets.find(',');
          (void)FromBase64(sets.substr(0, comma));
          sets = comma == std::string_view::npos ? std::string_view() : sets.substr(comma + 1);
        }
      }
      if (k == "config") (void)FromHex(v);
    }
  }
  return 0;
}
