#pragma once
// H.264 helpers: NAL unit types, the sequence parameter set parser (ITU-T H.264 7.3.2.1.1) and
// the AVC decoder configuration record (ISO/IEC 14496-15 5.3.3.1).
#include "engine/util/error.h"

#include <cstdint>
#include <span>
#include <vector>

namespace engine::codec {

struct H264NALUType {
  uint8_t v = 0;
  static constexpr uint8_t NonIDR = 1, PartitionA = 2, PartitionB = 3, PartitionC = 4, IDR = 5, SEI = 6, SPS = 7,
                           PPS = 8, AUD = 9, EOSeq = 10, EOStream = 11, Filler = 12, STAPA = 24, STAPB = 25,
                           MTAP16 = 26, MTAP24 = 27, FUA = 28, FUB = 29;
  static H264NALUType Parse(uint8_t first) { return {uint8_t(first & 0x1f)}; }
  // The type's bit in a set of types.
  uint32_t Offset() const { return 1u << v; }
  // b with its type bits set to this type.
  uint8_t Or(uint8_t b) const { return uint8_t((b & 0xe0) | v); }
  uint8_t Byte() const { return v; }
};

struct SPSInfo {
  uint32_t ProfileIdc = 0;
  uint32_t LevelIdc = 0;
  uint32_t MbWidth = 0;
  uint32_t MbHeight = 0;
  uint32_t CropLeft = 0;
  uint32_t CropRight = 0;
  uint32_t CropTop = 0;
  uint32_t CropBottom = 0;
  uint32_t Width = 0;
  uint32_t Height = 0;
  bool operator==(const SPSInfo&) const = default;
};

// Parses an SPS NAL unit (starting with its header byte). On a read past the end the fields
// parsed so far are kept and the error returned; impossible sizes give ErrSPSInvalid.
util::Error ParseSPS(std::span<const uint8_t> nal, SPSInfo& info);

struct AVCDecoderConfigurationRecord {
  uint8_t ConfigurationVersion = 1;
  uint8_t AVCProfileIndication = 0;
  uint8_t ProfileCompatibility = 0;
  uint8_t AVCLevelIndication = 0;
  uint8_t LengthSizeMinusOne = 3;
  std::vector<std::vector<uint8_t>> SPS;
  std::vector<std::vector<uint8_t>> PPS;

  // "not enough len" below 7 bytes, ErrDecconfInvalid for lengths that run past the end or a
  // record without SPS or PPS. Returns the bytes used.
  util::Result<size_t> Unmarshal(std::span<const uint8_t> b);
  std::vector<uint8_t> Marshal() const;
};

}  // namespace engine::codec
