// ADTS audio from cameras: the header parser, then the AAC track fed the input's chunks.
#include "fuzz_tracks.h"

#include "engine/codec/aac.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace engine;
  std::span<const uint8_t> in(data, size);
  if (auto h = codec::ParseADTS(in)) {
    codec::AudioSpecificConfig asc;
    asc.AudioObjectType = uint8_t(h->ADTSFixedHeader.Profile + 1);
    asc.SamplingFrequencyIndex = h->ADTSFixedHeader.SamplingFrequencyIndex;
    asc.ChannelConfiguration = h->ADTSFixedHeader.ChannelConfiguration;
    asc.ToADTS(size);
  }
  codec::AudioSpecificConfig parsed;
  parsed.Parse(in);
  fuzz::Tracks t;
  uint32_t pts = 0;
  fuzz::ForEachChunk(in, [&](std::span<const uint8_t> chunk) { t.aac()->WriteADTS(pts += 1920, util::Buffer::CopyOf(chunk)); });
  return 0;
}
