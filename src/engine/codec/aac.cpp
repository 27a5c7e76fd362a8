/*
 * Packs and unpacks the bit fields of the two AAC headers: the two-byte AudioSpecificConfig and
 * the ADTS header in front of a raw frame. A config read by Parse can be turned into an ADTS
 * header through ToADTS, which leaves the checks and the bit packing to AudioSpecificConfigToADTS.
 * ParseADTS goes the other way and yields header fields, not a config. No state is shared between
 * calls.
 */
#include "engine/codec/aac.h"

#include "engine/codec/codec.h"

namespace engine::codec {

// The 16 bits split 5, 4, 4, 1, 1, 1, with the sampling index straddling both bytes: 0x12 0x10
// gives object type 2, index 4 and 2 channels.
util::Error AudioSpecificConfig::Parse(std::span<const uint8_t> b) {
  if (b.size() < 2) return ErrNotEnoughLen;
  AudioObjectType = b[0] >> 3;
  SamplingFrequencyIndex = uint8_t((b[0] & 7) << 1 | b[1] >> 7);
  ChannelConfiguration = (b[1] >> 3) & 0x0f;
  GASpecificConfig.FrameLengthFlag = (b[1] >> 2) & 1;
  GASpecificConfig.DependsOnCoreCoder = (b[1] >> 1) & 1;
  GASpecificConfig.ExtensionFlag = b[1] & 1;
  return {};
}

std::array<uint8_t, 2> AudioSpecificConfig::Marshal() const {
  return {uint8_t(AudioObjectType << 3 | (SamplingFrequencyIndex >> 1)),
          uint8_t((SamplingFrequencyIndex & 1) << 7 | (ChannelConfiguration & 0x0f) << 3 |
                  (GASpecificConfig.FrameLengthFlag & 1) << 2 | (GASpecificConfig.DependsOnCoreCoder & 1) << 1 |
                  (GASpecificConfig.ExtensionFlag & 1))};
}

uint32_t AudioSpecificConfig::SampleRate() const {
  return SamplingFrequencyIndex < SamplingFrequencies.size() ? SamplingFrequencies[SamplingFrequencyIndex] : 0;
}

util::Result<std::array<uint8_t, 7>> AudioSpecificConfig::ToADTS(size_t rawLength) const {
  std::array<uint8_t, 7> out{};
  if (auto err = AudioSpecificConfigToADTS(*this, rawLength, out)) return err;
  return out;
}

util::Error AudioSpecificConfigToADTS(const AudioSpecificConfig& c, size_t rawLength, std::span<uint8_t, 7> out) {
  if (c.ChannelConfiguration > 8 || c.GASpecificConfig.FrameLengthFlag > 13) return ErrReservedField;
  if (c.SamplingFrequencyIndex >= SamplingFrequencies.size()) return ErrReservedField;
  // The length field counts the header too, so the largest raw frame is 8191 - 7 = 8184 bytes.
  size_t len = rawLength + 7;
  if (len > 0x1fff) return ErrReservedField;
  // The two-bit profile is the object type minus one; types other than 1 and 2 are announced as
  // profile 1 (AAC LC).
  uint8_t profile = (c.AudioObjectType == 1 || c.AudioObjectType == 2) ? c.AudioObjectType - 1 : 1;
  out[0] = 0xff;
  out[1] = 0xf1;
  out[2] = uint8_t(profile << 6 | (c.SamplingFrequencyIndex & 0x0f) << 2 | ((c.ChannelConfiguration >> 2) & 1));
  out[3] = uint8_t((c.ChannelConfiguration & 3) << 6 | ((len >> 11) & 3));
  // The 13-bit length spans three bytes: 100 raw bytes make 107, so this byte is 13 and the next
  // holds the low bits 3 as 0x7f, its lower five bits starting the all-ones buffer fullness.
  out[4] = uint8_t(len >> 3);
  out[5] = uint8_t((len & 7) << 5 | 0x1f);
  out[6] = 0xfc;
  return {};
}

util::Result<ADTS> ParseADTS(std::span<const uint8_t> b) {
  if (b.size() < 7) return ErrNotEnoughLen;
  if (b[0] != 0xff || (b[1] & 0xf0) != 0xf0) return util::Error("adts sync word not found");
  ADTS a;
  auto& f = a.ADTSFixedHeader;
  f.ID = (b[1] >> 3) & 1;
  f.Layer = (b[1] >> 1) & 3;
  f.ProtectionAbsent = b[1] & 1;
  f.Profile = b[2] >> 6;
  f.SamplingFrequencyIndex = (b[2] >> 2) & 0x0f;
  f.PrivateBit = (b[2] >> 1) & 1;
  f.ChannelConfiguration = uint8_t((b[2] & 1) << 2 | b[3] >> 6);
  f.OriginalCopy = (b[3] >> 5) & 1;
  f.Home = (b[3] >> 4) & 1;
  auto& v = a.ADTSVariableHeader;
  v.CopyrightIdentificationBit = (b[3] >> 3) & 1;
  v.CopyrightIdentificationStart = (b[3] >> 2) & 1;
  v.FrameLength = uint16_t((b[3] & 3) << 11 | b[4] << 3 | b[5] >> 5);
  v.ADTSBufferFullness = uint16_t((b[5] & 0x1f) << 6 | b[6] >> 2);
  v.NumberOfRawDataBlockInFrame = b[6] & 3;
  // Lets callers subtract HeaderLength() from FrameLength without wrapping; whether b holds the
  // whole frame is not checked.
  if (v.FrameLength < a.HeaderLength()) return util::Error("adts frame length shorter than its header");
  return a;
}

}  // namespace engine::codec
