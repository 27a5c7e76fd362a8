// AMF0/AMF3 values from RTMP peers. Byte 0 picks the form (bit 0: AMF3); the rest is decoded.
// What decodes must encode as AMF0 and decode again to as many values.
#include "engine/codec/amf.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace amf = engine::codec::amf;
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  auto vals = (data[0] & 1) ? amf::DecodeAMF3(in) : amf::DecodeAMF0(in);
  if (!vals) return 0;
  amf::Encoder e;
  for (auto& v : *vals) e.Add(v);
  auto again = amf::DecodeAMF0(e.Bytes());
  if (!again || again->size() != vals->size()) std::abort();
  return 0;
}
