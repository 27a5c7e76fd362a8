/*
 * Defines the shared codec errors and maps FLV codec ids and tag header fields to names and rates.
 * The lookups keep no state, and an unknown input gives a fallback value, not an error.
 */
#include "engine/codec/codec.h"

namespace engine::codec {

const util::Error ErrDecconfInvalid("decode error");
const util::Error ErrHevc("hevc parse config error");
const util::Error ErrInvalidMarker("invalid marker value found in AV1CodecConfigurationRecord");
const util::Error ErrInvalidVersion("unsupported AV1CodecConfigurationRecord version");
const util::Error ErrNonZeroReservedBits("non-zero reserved bits found in AV1CodecConfigurationRecord");
const util::Error ErrNotEnoughLen("not enough len");
const util::Error ErrReservedField("Reserved field.");
const util::Error ErrSPSInvalid("invalid sps");

// Audio and video ids overlap (7 is both H.264 and PCMA, 12 both H.265 and Opus), so the caller
// must know the kind of track to pick the right lookup.
std::string_view VideoCodecName(uint8_t id) {
  switch (id) {
    case CodecID_H264: return "h264";
    case CodecID_H265: return "h265";
    case CodecID_AV1: return "av1";
  }
  return "unknow";
}

std::string_view AudioCodecName(uint8_t id) {
  switch (id) {
    case CodecID_PCMA: return "pcma";
    case CodecID_PCMU: return "pcmu";
    case CodecID_AAC: return "aac";
    case CodecID_OPUS: return "opus";
  }
  return "unknow";
}

// The match is exact and case-sensitive: "AAC" gives 0.
uint8_t Codec2SoundFormat(std::string_view codec) {
  if (codec == "aac") return CodecID_AAC;
  if (codec == "pcma") return CodecID_PCMA;
  if (codec == "pcmu") return CodecID_PCMU;
  return 0;
}

uint32_t SoundRate(uint8_t v) {
  static constexpr uint32_t rates[] = {5500, 11000, 22000, 44000};
  // The bound keeps a larger v from reading past the table.
  return v < 4 ? rates[v] : 0;
}
std::string_view SoundSize(uint8_t v) { return v == 0 ? "8Bit" : v == 1 ? "16Bit" : ""; }
std::string_view SoundType(uint8_t v) { return v == 0 ? "Mono" : v == 1 ? "Stereo" : ""; }
// Takes the frame type alone, not the whole tag byte: for 0x17 pass 1.
std::string_view FrameType(uint8_t v) {
  switch (v) {
    case 1: return "keyframe (for AVC, a seekable frame)";
    case 2: return "inter frame (for AVC, a non-seekable frame)";
    case 3: return "disposable inter frame (H.263 only)";
    case 4: return "generated keyframe (reserved for server use only)";
    case 5: return "video info/command frame";
  }
  return "";
}

}  // namespace engine::codec
