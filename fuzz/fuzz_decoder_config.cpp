// Decoder configuration records (AVC, HEVC, AV1, AAC) as they come in FLV sequence headers,
// parsed alone and through a track (the first byte picks it).
#include "fuzz_tracks.h"

#include "engine/codec/av1.h"
#include "engine/codec/h264.h"
#include "engine/codec/h265.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace engine;
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  codec::AVCDecoderConfigurationRecord avc;
  if (avc.Unmarshal(in)) avc.Marshal();
  codec::HVCDecoderConfigurationRecord hvc;
  if (hvc.Unmarshal(in)) hvc.Marshal();
  codec::ParseVpsSpsPpsFromSeqHeaderWithoutMalloc(in);
  codec::AV1CodecConfigurationRecord av1;
  if (!av1.Unmarshal(in)) av1.Marshal();
  fuzz::Tracks t;  // the first byte picks the track that takes the header
  t.Pick(data[0] % 4)->WriteSequenceHead(util::Buffer::CopyOf(in));
  return 0;
}
