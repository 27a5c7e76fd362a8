// What an RTSP peer sends on its connection: requests or answers with bodies and interleaved
// frames. Byte 0 sets the size of the pieces the rest arrives in (1 to 256 bytes, as reads would
// split it); every request's URL and Transport header are parsed as the server would, every
// answer's challenge and Transport as the client would.
#include "plugins/rtsp/auth.h"
#include "plugins/rtsp/message.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plugins::rtsp;
  if (size < 1) return 0;
  size_t piece = size_t(data[0]) + 1;
  Parser p(ParserLimits{.maxHead = 4096, .maxBody = 4096, .maxHeaders = 32});
  auto on_message = [](Message&& m) {
    (void)ParseURL(m.uri);
    (void)ParseTransport(m.Header("Transport"));
    if (m.response) {
      if (auto c = ParseChallenge(m)) (void)Authorization(*c, {"user", "password"}, "DESCRIBE", m.Header("Content-Base"));
    }
    (void)Encode(m);
  };
  auto on_frame = [](InterleavedFrame&& f) { (void)f.payload.Len(); };
  for (size_t pos = 1; pos < size; pos += piece) {
    if (p.Feed({data + pos, std::min(piece, size - pos)}, on_message, on_frame)) break;
  }
  return 0;
}
