// Parameter sets from cameras: the H.264 and H.265 SPS parsers and the AV1 sequence header.
#include "engine/codec/av1.h"
#include "engine/codec/h264.h"
#include "engine/codec/h265.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace engine::codec;
  std::span<const uint8_t> in(data, size);
  SPSInfo info;
  ParseSPS(in, info);
  SPSInfo hevc;
  ParseHevcSPS(in, hevc);
  AV1SequenceHeader seq;
  ParseAV1SequenceHeader(in, seq);
  if (size > 3) {
    auto header = BuildH265SeqHeaderFromVpsSpsPps(in.first(1), in, in.last(2));
    if (header) ParseVpsSpsPpsFromSeqHeaderWithoutMalloc(*header);
  }
  return 0;
}
