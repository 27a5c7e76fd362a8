// An RTP dump file as the replay API reads it: the record reader, then each packet sorted by
// payload type into a codec track's RTP input (96 H.264, 98 H.265, 8 G.711 A-law, 111 Opus),
// as a replay with those payload types does.
#include "engine/replay/rtp_dump.h"
#include "fuzz_tracks.h"

#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace engine;
  if (size == 0) return 0;
  std::FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (!f) return 0;
  fuzz::Tracks t;
  replay::RTPDumpReader reader(f);
  for (auto rec = reader.Next(); rec; rec = reader.Next()) {
    util::RTPPacket head;
    if (head.Unmarshal(rec->packet)) continue;
    common::AVTrack* track = nullptr;
    switch (head.PayloadType) {
      case 96: track = t.h264(); break;
      case 98: track = t.h265(); break;
      case 8: track = t.g711(); break;
      case 111: track = t.opus(); break;
      default: continue;
    }
    auto* item = track->GetRTPFromPool();
    if (item->Value.Unmarshal(util::Buffer::CopyOf(rec->packet))) {
      item->Value.Clear();
      item->Recycle();
      continue;
    }
    track->WriteRTP(item);
  }
  std::fclose(f);
  return 0;
}
