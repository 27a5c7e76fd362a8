/*
 * Parses the H.265 sequence parameter set and converts the decoder configuration record to and
 * from bytes. The bit parser fills a HevcSPS; one overload turns that into the common SPSInfo, and
 * the sequence header builder takes its profile, chroma and bit depth fields from it. The builder
 * writes by hand the layout Marshal produces, behind a 5-byte FLV header, and the last function
 * finds the three sets in it again.
 */
#include "engine/codec/h265.h"

#include "engine/codec/codec.h"
#include "engine/codec/golomb.h"
#include "engine/util/io.h"

namespace engine::codec {

// Works only in a function returning util::Error, because a failed read returns from it. The value
// is cast to v's type, so v must be wide enough.
#define CD_READ(v, expr)        \
  do {                          \
    auto r_ = (expr);           \
    if (!r_) return r_.error(); \
    v = decltype(v)(*r_);       \
  } while (0)

namespace {
// ITU-T H.265 7.3.3 profile_tier_level(1, max_sub_layers_minus1)
util::Error ParseProfileTierLevel(GolombBitReader& r, HevcSPS& s) {
  // The general part is 96 bits in fixed order: 2 + 1 + 5 + 32 + 48 + 8. MaxSubLayersMinus1 must
  // already be set and checked.
  CD_READ(s.ProfileSpace, r.ReadBits(2));
  CD_READ(s.TierFlag, r.ReadBits(1));
  CD_READ(s.ProfileIdc, r.ReadBits(5));
  CD_READ(s.ProfileCompatibilityFlags, r.ReadBits(32));
  CD_READ(s.ConstraintIndicatorFlags, r.ReadBits64(48));
  CD_READ(s.LevelIdc, r.ReadBits(8));
  int n = s.MaxSubLayersMinus1;
  uint32_t profile_present[8] = {}, level_present[8] = {};
  for (int i = 0; i < n; ++i) {
    CD_READ(profile_present[i], r.ReadBit());
    CD_READ(level_present[i], r.ReadBit());
  }
  // With sub-layers present the flag pairs are padded to eight: for n = 2, 4 bits are read above
  // and 2 * 6 = 12 skipped.
  if (n > 0) {
    if (auto err = r.Skip(2 * (8 - n))) return err;
  }
  // Sub-layer values are not kept, but their bits must be passed over or every later field would
  // be read from the wrong position.
  for (int i = 0; i < n; ++i) {
    if (profile_present[i]) {
      if (auto err = r.Skip(88)) return err;
    }
    if (level_present[i]) {
      if (auto err = r.Skip(8)) return err;
    }
  }
  return {};
}
}  // namespace

// ITU-T H.265 7.3.2.2.1, up to the bit depths.
util::Error ParseHevcSPS(std::span<const uint8_t> nal, HevcSPS& s) {
  if (nal.size() < 2) return util::ErrUnexpectedEOF;
  GolombBitReader r(nal.subspan(2));
  uint32_t v;
  CD_READ(v, r.ReadBits(4));  // sps_video_parameter_set_id
  CD_READ(s.MaxSubLayersMinus1, r.ReadBits(3));
  // Keeps n within the flag arrays, and the layer count n + 1 within its three bits of the
  // configuration record.
  if (s.MaxSubLayersMinus1 > 6) return ErrSPSInvalid;
  CD_READ(s.TemporalIdNesting, r.ReadBit());
  if (auto err = ParseProfileTierLevel(r, s)) return err;
  CD_READ(v, r.ReadExponentialGolombCode());  // sps_seq_parameter_set_id
  CD_READ(s.ChromaFormatIdc, r.ReadExponentialGolombCode());
  if (s.ChromaFormatIdc > 3) return ErrSPSInvalid;
  if (s.ChromaFormatIdc == 3) CD_READ(v, r.ReadBit());  // separate_colour_plane_flag
  CD_READ(s.PicWidth, r.ReadExponentialGolombCode());
  CD_READ(s.PicHeight, r.ReadExponentialGolombCode());
  if (s.PicWidth == 0 || s.PicHeight == 0 || s.PicWidth > 65535 || s.PicHeight > 65535) return ErrSPSInvalid;
  uint32_t window;
  CD_READ(window, r.ReadBit());
  // Without a window the offsets keep what the caller passed in, so pass a fresh HevcSPS, where
  // they are 0.
  if (window) {
    CD_READ(s.ConfWinLeft, r.ReadExponentialGolombCode());
    CD_READ(s.ConfWinRight, r.ReadExponentialGolombCode());
    CD_READ(s.ConfWinTop, r.ReadExponentialGolombCode());
    CD_READ(s.ConfWinBottom, r.ReadExponentialGolombCode());
  }
  CD_READ(s.BitDepthLumaMinus8, r.ReadExponentialGolombCode());
  CD_READ(s.BitDepthChromaMinus8, r.ReadExponentialGolombCode());
  if (s.BitDepthLumaMinus8 > 8 || s.BitDepthChromaMinus8 > 8) return ErrSPSInvalid;
  return {};
}

// info is written only after every check has passed, so an error leaves it unchanged.
util::Error ParseHevcSPS(std::span<const uint8_t> nal, SPSInfo& info) {
  HevcSPS s;
  if (auto err = ParseHevcSPS(nal, s)) return err;
  // Conformance window units (H.265 7.4.3.2.1): the chroma sample size.
  uint64_t sub_w = (s.ChromaFormatIdc == 1 || s.ChromaFormatIdc == 2) ? 2 : 1;
  uint64_t sub_h = s.ChromaFormatIdc == 1 ? 2 : 1;
  // Summed in 64 bits because two 32-bit offsets could wrap. For 4:2:0 with height 1088 and a
  // bottom offset of 4, crop_y is 2 * 4 = 8 and Height becomes 1080.
  uint64_t crop_x = sub_w * (uint64_t(s.ConfWinLeft) + s.ConfWinRight);
  uint64_t crop_y = sub_h * (uint64_t(s.ConfWinTop) + s.ConfWinBottom);
  if (crop_x >= s.PicWidth || crop_y >= s.PicHeight) return ErrSPSInvalid;
  info.ProfileIdc = s.ProfileIdc;
  info.LevelIdc = s.LevelIdc;
  // Blocks cover the size before cropping, rounded up. The Crop fields stay in window units, not
  // luma samples.
  info.MbWidth = (s.PicWidth + 15) / 16;
  info.MbHeight = (s.PicHeight + 15) / 16;
  info.CropLeft = s.ConfWinLeft;
  info.CropRight = s.ConfWinRight;
  info.CropTop = s.ConfWinTop;
  info.CropBottom = s.ConfWinBottom;
  info.Width = uint32_t(s.PicWidth - crop_x);
  info.Height = uint32_t(s.PicHeight - crop_y);
  return {};
}

#undef CD_READ

// The fixed part is 23 bytes, ending with the array count. Fields are stored as they are read, so
// a failure among the arrays leaves the record partly filled. Bytes after the last array are left
// to the caller.
util::Result<size_t> HVCDecoderConfigurationRecord::Unmarshal(std::span<const uint8_t> b) {
  if (b.size() < 23) return ErrHevc;
  ConfigurationVersion = b[0];
  GeneralProfileSpace = b[1] >> 6;
  GeneralTierFlag = (b[1] >> 5) & 1;
  GeneralProfileIdc = b[1] & 0x1f;
  GeneralProfileCompatibilityFlags = uint32_t(b[2]) << 24 | uint32_t(b[3]) << 16 | uint32_t(b[4]) << 8 | b[5];
  GeneralConstraintIndicatorFlags = 0;
  for (int i = 6; i < 12; ++i) GeneralConstraintIndicatorFlags = GeneralConstraintIndicatorFlags << 8 | b[size_t(i)];
  GeneralLevelIdc = b[12];
  // The upper four bits are masked off: f1 02 gives 0x102 = 258.
  MinSpatialSegmentationIdc = uint16_t((b[13] & 0x0f) << 8 | b[14]);
  ParallelismType = b[15] & 3;
  ChromaFormat = b[16] & 3;
  BitDepthLumaMinus8 = b[17] & 7;
  BitDepthChromaMinus8 = b[18] & 7;
  AvgFrameRate = uint16_t(b[19] << 8 | b[20]);
  ConstantFrameRate = b[21] >> 6;
  NumTemporalLayers = (b[21] >> 3) & 7;
  TemporalIdNested = (b[21] >> 2) & 1;
  LengthSizeMinusOne = b[21] & 3;
  int arrays = b[22];
  size_t off = 23;
  Arrays.clear();
  for (int i = 0; i < arrays; ++i) {
    if (off + 3 > b.size()) return ErrHevc;
    Array a;
    a.ArrayCompleteness = b[off] >> 7;
    a.NALUnitType = b[off] & 0x3f;
    int n = b[off + 1] << 8 | b[off + 2];
    off += 3;
    for (int k = 0; k < n; ++k) {
      if (off + 2 > b.size()) return ErrHevc;
      size_t len = size_t(b[off]) << 8 | b[off + 1];
      off += 2;
      if (off + len > b.size()) return ErrHevc;
      // Each unit is copied, so the record does not depend on b afterwards.
      a.NALUs.emplace_back(b.begin() + long(off), b.begin() + long(off + len));
      off += len;
    }
    Arrays.push_back(std::move(a));
  }
  return off;
}

// Writes the layout Unmarshal reads, with the reserved bits of the fixed part set to 1. The caller
// must keep to 255 arrays, 65535 units per array and 65535 bytes per unit, the most their fields
// can hold.
std::vector<uint8_t> HVCDecoderConfigurationRecord::Marshal() const {
  std::vector<uint8_t> out;
  out.push_back(ConfigurationVersion);
  out.push_back(uint8_t(GeneralProfileSpace << 6 | (GeneralTierFlag & 1) << 5 | (GeneralProfileIdc & 0x1f)));
  for (int i = 3; i >= 0; --i) out.push_back(uint8_t(GeneralProfileCompatibilityFlags >> (8 * i)));
  for (int i = 5; i >= 0; --i) out.push_back(uint8_t(GeneralConstraintIndicatorFlags >> (8 * i)));
  out.push_back(GeneralLevelIdc);
  out.push_back(uint8_t(0xf0 | ((MinSpatialSegmentationIdc >> 8) & 0x0f)));
  out.push_back(uint8_t(MinSpatialSegmentationIdc));
  out.push_back(uint8_t(0xfc | (ParallelismType & 3)));
  out.push_back(uint8_t(0xfc | (ChromaFormat & 3)));
  out.push_back(uint8_t(0xf8 | (BitDepthLumaMinus8 & 7)));
  out.push_back(uint8_t(0xf8 | (BitDepthChromaMinus8 & 7)));
  out.push_back(uint8_t(AvgFrameRate >> 8));
  out.push_back(uint8_t(AvgFrameRate));
  out.push_back(uint8_t((ConstantFrameRate & 3) << 6 | (NumTemporalLayers & 7) << 3 | (TemporalIdNested & 1) << 2 |
                        (LengthSizeMinusOne & 3)));
  out.push_back(uint8_t(Arrays.size()));
  for (auto& a : Arrays) {
    out.push_back(uint8_t((a.ArrayCompleteness & 1) << 7 | (a.NALUnitType & 0x3f)));
    out.push_back(uint8_t(a.NALUs.size() >> 8));
    out.push_back(uint8_t(a.NALUs.size()));
    for (auto& n : a.NALUs) {
      out.push_back(uint8_t(n.size() >> 8));
      out.push_back(uint8_t(n.size()));
      out.insert(out.end(), n.begin(), n.end());
    }
  }
  return out;
}

// Only the SPS is parsed; VPS and PPS are copied as given. Each set must fit a 16-bit length.
util::Result<std::vector<uint8_t>> BuildH265SeqHeaderFromVpsSpsPps(std::span<const uint8_t> vps,
                                                                   std::span<const uint8_t> sps,
                                                                   std::span<const uint8_t> pps) {
  if (vps.size() > 0xffff || sps.size() > 0xffff || pps.size() > 0xffff) return ErrHevc;
  HevcSPS s;
  if (auto err = ParseHevcSPS(sps, s)) return err;
  std::vector<uint8_t> out;
  // 43 = 5 bytes of FLV header, 23 of fixed record and 5 before each of the three sets.
  out.reserve(43 + vps.size() + sps.size() + pps.size());
  out.push_back(0x90);  // extended header: key frame, sequence start
  out.insert(out.end(), FourCC_H265_32.begin(), FourCC_H265_32.end());
  out.push_back(1);
  out.push_back(uint8_t(s.ProfileSpace << 6 | s.TierFlag << 5 | s.ProfileIdc));
  for (int i = 3; i >= 0; --i) out.push_back(uint8_t(s.ProfileCompatibilityFlags >> (8 * i)));
  for (int i = 5; i >= 0; --i) out.push_back(uint8_t(s.ConstraintIndicatorFlags >> (8 * i)));
  out.push_back(s.LevelIdc);
  out.push_back(0xf0);  // min spatial segmentation 0
  out.push_back(0x00);
  out.push_back(0xfc);  // parallelism type 0 (unknown)
  out.push_back(uint8_t(0xfc | s.ChromaFormatIdc));
  out.push_back(uint8_t(0xf8 | s.BitDepthLumaMinus8));
  out.push_back(uint8_t(0xf8 | s.BitDepthChromaMinus8));
  out.push_back(0);  // average frame rate unknown
  out.push_back(0);
  // One temporal layer with nesting gives 8 | 4 | 3 = 0x0f; the 3 announces 4-byte NAL unit
  // lengths.
  out.push_back(uint8_t((s.MaxSubLayersMinus1 + 1) << 3 | s.TemporalIdNesting << 2 | 3));
  out.push_back(3);
  // Writes an array of one unit, completeness bit clear. The parser below insists on the order of
  // these calls.
  auto put = [&](uint8_t type, std::span<const uint8_t> nal) {
    out.push_back(type);
    out.push_back(0);
    out.push_back(1);
    out.push_back(uint8_t(nal.size() >> 8));
    out.push_back(uint8_t(nal.size()));
    out.insert(out.end(), nal.begin(), nal.end());
  };
  put(H265NALUType::VPS, vps);
  put(H265NALUType::SPS, sps);
  put(H265NALUType::PPS, pps);
  return out;
}

// Byte 27 is the array count (5 header bytes + 22), and the first array's own 5 bytes end at byte
// 32, hence the size check. The FLV header itself is not examined. The views are valid only as
// long as h's bytes.
util::Result<VpsSpsPps> ParseVpsSpsPpsFromSeqHeaderWithoutMalloc(std::span<const uint8_t> h) {
  if (h.size() <= 32) return ErrHevc;
  // A fourth array is allowed but not read.
  if (h[27] != 3 && h[27] != 4) return ErrHevc;
  size_t off = 28;
  std::span<const uint8_t> sets[3];
  static constexpr uint8_t kTypes[3] = {H265NALUType::VPS, H265NALUType::SPS, H265NALUType::PPS};
  for (int i = 0; i < 3; ++i) {
    if (off + 5 > h.size()) return ErrHevc;
    if ((h[off] & 0x3f) != kTypes[i]) return ErrHevc;
    if ((h[off + 1] << 8 | h[off + 2]) != 1) return ErrHevc;
    size_t len = size_t(h[off + 3]) << 8 | h[off + 4];
    off += 5;
    if (len == 0 || off + len > h.size()) return ErrHevc;
    sets[i] = h.subspan(off, len);
    off += len;
  }
  return VpsSpsPps{sets[0], sets[1], sets[2]};
}

}  // namespace engine::codec
