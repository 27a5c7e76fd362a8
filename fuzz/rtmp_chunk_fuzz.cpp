// The RTMP chunk stream a peer sends after the handshake. Byte 0 sets the size of the pieces the
// rest arrives in (1 to 256 bytes, as reads would split it); every command message is parsed.
#include "plugins/rtmp/chunk.h"
#include "plugins/rtmp/conn.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plugins::rtmp;
  if (size < 1) return 0;
  size_t piece = size_t(data[0]) + 1;
  ChunkParser p(engine::util::BytesPool{}, 1 << 20);
  auto on = [](Message&& m) {
    if (m.type == kCommandAMF0 || m.type == kCommandAMF3) (void)ParseCommand(m);
  };
  for (size_t pos = 1; pos < size; pos += piece) {
    if (p.Feed({data + pos, std::min(piece, size - pos)}, on)) break;
  }
  return 0;
}
