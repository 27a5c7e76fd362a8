// RTP packets from the network: the header codec, then a codec's depacketiser. An input is a
// session: a byte picking the track, then chunks of [mode, packet] (mode bit 7: in order, as a
// publisher that sorts its packets; else through the reorder window).
#include "fuzz_tracks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace engine;
  if (size < 1) return 0;
  fuzz::Tracks t;
  common::AVTrack* track = t.Pick(data[0]);
  fuzz::ForEachChunk({data + 1, size - 1}, [&](std::span<const uint8_t> chunk) {
    if (chunk.empty()) return;
    uint8_t mode = chunk[0];
    std::span<const uint8_t> in = chunk.subspan(1);
    util::RTPPacket p;
    if (!p.Unmarshal(in)) {
      p.ForEachExtension([](const util::RTPPacket::Ext&) {});
      std::vector<uint8_t> out(p.MarshalSize());
      p.MarshalTo(out);
    }
    auto* item = track->GetRTPFromPool();
    if (item->Value.Unmarshal(util::Buffer::CopyOf(in))) {
      item->Value.Clear();
      item->Recycle();
      return;
    }
    if (mode & 0x80) {
      track->WriteRTPPack(std::move(item->Value));
      item->Value.Clear();
      item->Recycle();
    } else {
      track->WriteRTP(item);
    }
  });
  return 0;
}
