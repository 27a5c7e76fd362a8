#pragma once
// AAC helpers: AudioSpecificConfig (ISO/IEC 14496-3 1.6.2.1) and the ADTS header (1.A.2).
#include "engine/util/error.h"

#include <array>
#include <cstdint>
#include <span>

namespace engine::codec {

struct GASpecificConfig {
  uint8_t FrameLengthFlag = 0;
  uint8_t DependsOnCoreCoder = 0;
  uint8_t ExtensionFlag = 0;
};

struct AudioSpecificConfig {
  uint8_t AudioObjectType = 0;
  uint8_t SamplingFrequencyIndex = 0;
  uint8_t ChannelConfiguration = 0;
  codec::GASpecificConfig GASpecificConfig;

  // Reads the first two bytes; ErrNotEnoughLen when shorter.
  util::Error Parse(std::span<const uint8_t> b);
  std::array<uint8_t, 2> Marshal() const;
  // The sampling frequency of the index, 0 when the index has none.
  uint32_t SampleRate() const;
  // A 7-byte ADTS header for a raw frame of rawLength bytes.
  util::Result<std::array<uint8_t, 7>> ToADTS(size_t rawLength) const;
};

struct ADTSFixedHeader {
  uint16_t SyncWord = 0xfff;
  uint8_t ID = 0;
  uint8_t Layer = 0;
  uint8_t ProtectionAbsent = 1;
  uint8_t Profile = 1;
  uint8_t SamplingFrequencyIndex = 0;
  uint8_t PrivateBit = 0;
  uint8_t ChannelConfiguration = 0;
  uint8_t OriginalCopy = 0;
  uint8_t Home = 0;
};

struct ADTSVariableHeader {
  uint8_t CopyrightIdentificationBit = 0;
  uint8_t CopyrightIdentificationStart = 0;
  uint16_t FrameLength = 0;  // header included
  uint16_t ADTSBufferFullness = 0x7ff;
  uint8_t NumberOfRawDataBlockInFrame = 0;
};

struct ADTS {
  codec::ADTSFixedHeader ADTSFixedHeader;
  codec::ADTSVariableHeader ADTSVariableHeader;
  // 7, or 9 with a CRC.
  size_t HeaderLength() const { return ADTSFixedHeader.ProtectionAbsent ? 7 : 9; }
};

// Parses the header at the start of b; errors for short input, a missing sync word or a frame
// length shorter than its header.
util::Result<ADTS> ParseADTS(std::span<const uint8_t> b);

// Writes the 7-byte ADTS header (no CRC) of a raw frame of rawLength bytes into out;
// "Reserved field." for a channel configuration above 8, a frame-length flag above 13 or a
// sampling index without a frequency, and for frames too long for the 13-bit length.
util::Error AudioSpecificConfigToADTS(const AudioSpecificConfig& config, size_t rawLength,
                                      std::span<uint8_t, 7> out);

}  // namespace engine::codec
