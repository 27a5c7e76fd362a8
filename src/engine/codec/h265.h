#pragma once
// H.265 helpers: NAL unit types, the sequence parameter set parser (ITU-T H.265 7.3.2.2), the
// HEVC decoder configuration record (ISO/IEC 14496-15 8.3.3.1) and the FLV sequence header.
#include "engine/codec/h264.h"
#include "engine/util/error.h"

#include <cstdint>
#include <span>
#include <vector>

namespace engine::codec {

struct H265NALUType {
  uint8_t v = 0;
  static constexpr uint8_t TRAIL_N = 0, RASL_R = 9, BLA_W_LP = 16, IDR_W_RADL = 19, IDR_N_LP = 20, CRA_NUT = 21,
                           VPS = 32, SPS = 33, PPS = 34, AUD = 35, SEI_PREFIX = 39, SEI_SUFFIX = 40, AP = 48,
                           FU = 49;
  static H265NALUType Parse(uint8_t first) { return {uint8_t((first >> 1) & 0x3f)}; }
  bool IsIRAP() const { return v >= 16 && v <= 21; }
};

// What the decoder configuration record needs from an H.265 SPS.
struct HevcSPS {
  uint8_t ProfileSpace = 0;
  uint8_t TierFlag = 0;
  uint8_t ProfileIdc = 0;
  uint32_t ProfileCompatibilityFlags = 0;
  uint64_t ConstraintIndicatorFlags = 0;  // 48 bits
  uint8_t LevelIdc = 0;
  uint8_t MaxSubLayersMinus1 = 0;
  uint8_t TemporalIdNesting = 0;
  uint32_t ChromaFormatIdc = 1;
  uint32_t BitDepthLumaMinus8 = 0;
  uint32_t BitDepthChromaMinus8 = 0;
  uint32_t PicWidth = 0;
  uint32_t PicHeight = 0;
  uint32_t ConfWinLeft = 0, ConfWinRight = 0, ConfWinTop = 0, ConfWinBottom = 0;
};

// Parses an SPS NAL unit (starting with its two header bytes).
util::Error ParseHevcSPS(std::span<const uint8_t> nal, HevcSPS& sps);
// Fills the common record: profile, level, size in 16x16 blocks, conformance window, picture size.
util::Error ParseHevcSPS(std::span<const uint8_t> nal, SPSInfo& info);

struct HVCDecoderConfigurationRecord {
  uint8_t ConfigurationVersion = 1;
  uint8_t GeneralProfileSpace = 0;
  uint8_t GeneralTierFlag = 0;
  uint8_t GeneralProfileIdc = 0;
  uint32_t GeneralProfileCompatibilityFlags = 0;
  uint64_t GeneralConstraintIndicatorFlags = 0;
  uint8_t GeneralLevelIdc = 0;
  uint16_t MinSpatialSegmentationIdc = 0;
  uint8_t ParallelismType = 0;
  uint8_t ChromaFormat = 1;
  uint8_t BitDepthLumaMinus8 = 0;
  uint8_t BitDepthChromaMinus8 = 0;
  uint16_t AvgFrameRate = 0;
  uint8_t ConstantFrameRate = 0;
  uint8_t NumTemporalLayers = 1;
  uint8_t TemporalIdNested = 0;
  uint8_t LengthSizeMinusOne = 3;
  struct Array {
    uint8_t ArrayCompleteness = 1;
    uint8_t NALUnitType = 0;
    std::vector<std::vector<uint8_t>> NALUs;
  };
  std::vector<Array> Arrays;

  // ErrHevc when the record is cut short.
  util::Result<size_t> Unmarshal(std::span<const uint8_t> b);
  std::vector<uint8_t> Marshal() const;
};

// The FLV body of an H.265 sequence header with the extended header: 0x90, "hvc1", then the
// decoder configuration record built from the VPS and SPS with one array each of VPS, SPS, PPS.
util::Result<std::vector<uint8_t>> BuildH265SeqHeaderFromVpsSpsPps(std::span<const uint8_t> vps,
                                                                   std::span<const uint8_t> sps,
                                                                   std::span<const uint8_t> pps);

struct VpsSpsPps {
  std::span<const uint8_t> vps, sps, pps;
};
// The three parameter sets of an FLV H.265 sequence header (5-byte FLV header first), as views
// into header: more than 32 bytes, 3 or 4 arrays, one VPS, one SPS and one PPS in that order.
util::Result<VpsSpsPps> ParseVpsSpsPpsFromSeqHeaderWithoutMalloc(std::span<const uint8_t> header);

}  // namespace engine::codec
