// FLV tag bodies from publishers (WriteAVCC) and Annex B access units. An input is a session: a
// byte picking the track, then chunks of [mode, body] (mode: where the body is split over two
// buffers; bit 7 on a video track: the chunk is an Annex B access unit instead).
#include "fuzz_tracks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace engine;
  if (size < 1) return 0;
  fuzz::Tracks t;
  common::AVTrack* track = t.Pick(data[0]);
  auto* video = dynamic_cast<track::Video*>(track);
  uint32_t ts = 0;
  fuzz::ForEachChunk({data + 1, size - 1}, [&](std::span<const uint8_t> chunk) {
    if (chunk.empty()) return;
    uint8_t mode = chunk[0];
    std::span<const uint8_t> in = chunk.subspan(1);
    ts += 40;
    if (video && (mode & 0x80)) {
      video->WriteAnnexB(ts * 90, 0, util::Buffer::CopyOf(in));
      return;
    }
    util::BLL body;
    size_t cut = in.empty() ? 0 : mode % in.size();
    body.Push(util::Buffer::CopyOf(in.first(cut)));
    body.Push(util::Buffer::CopyOf(in.subspan(cut)));
    track->WriteAVCC(ts, std::move(body));
  });
  return 0;
}
