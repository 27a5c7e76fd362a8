/*
 * Extracts the picture size, profile and level from an H.264 SPS, and converts the AVC decoder
 * configuration record to and from bytes. ParseSPS must walk the fields in stream order, since
 * their lengths vary and one misread shifts all that follow. The record code treats parameter sets
 * as opaque bytes and does not call ParseSPS.
 */
#include "engine/codec/h264.h"

#include "engine/codec/codec.h"
#include "engine/codec/golomb.h"
#include "engine/util/io.h"

namespace engine::codec {

namespace {
// Reads into v or returns the error from the enclosing function.
#define CD_READ(v, expr)             \
  do {                               \
    auto r_ = (expr);                \
    if (!r_) return r_.error();      \
    v = *r_;                         \
  } while (0)

// Values are followed only to learn how many deltas the stream holds. Once next becomes 0 the
// remaining entries have no delta, so nothing more is read: a first delta of -8 ends the list at
// once.
util::Error SkipScalingList(GolombBitReader& r, int size) {
  int64_t last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      int32_t delta;
      CD_READ(delta, r.ReadSE());
      // The second modulo keeps the result in 0 to 255, since % can be negative in C++: 8 - 10
      // gives 254. The 64-bit sum can't overflow on an extreme delta.
      next = ((last + delta) % 256 + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
  return {};
}

// Profiles whose SPS has the chroma format, bit depth and scaling matrix fields. For other
// profiles those bits are absent, and reading them would misplace the rest.
bool HighProfile(uint32_t p) {
  switch (p) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138:
    case 139: case 134: case 135:
      return true;
  }
  return false;
}
}  // namespace

// ITU-T H.264 7.3.2.1.1
util::Error ParseSPS(std::span<const uint8_t> nal, SPSInfo& info) {
  if (nal.empty()) return util::ErrUnexpectedEOF;
  // Skips the one-byte NAL header, so nal must start there, without a start code. The reader drops
  // emulation-prevention bytes by default.
  GolombBitReader r(nal.subspan(1));
  uint32_t v;
  CD_READ(info.ProfileIdc, r.ReadBits(8));
  CD_READ(v, r.ReadBits(8));  // constraint flags
  CD_READ(info.LevelIdc, r.ReadBits(8));
  CD_READ(v, r.ReadExponentialGolombCode());  // seq_parameter_set_id
  uint32_t chroma_format_idc = 1, separate_colour_plane = 0;
  if (HighProfile(info.ProfileIdc)) {
    CD_READ(chroma_format_idc, r.ReadExponentialGolombCode());
    if (chroma_format_idc > 3) return ErrSPSInvalid;
    if (chroma_format_idc == 3) CD_READ(separate_colour_plane, r.ReadBit());
    CD_READ(v, r.ReadExponentialGolombCode());  // bit_depth_luma_minus8
    CD_READ(v, r.ReadExponentialGolombCode());  // bit_depth_chroma_minus8
    CD_READ(v, r.ReadBit());                    // qpprime_y_zero_transform_bypass_flag
    uint32_t matrix;
    CD_READ(matrix, r.ReadBit());
    if (matrix) {
      int lists = chroma_format_idc != 3 ? 8 : 12;
      for (int i = 0; i < lists; ++i) {
        uint32_t present;
        CD_READ(present, r.ReadBit());
        if (present) {
          // The first six lists are 4x4 (16 entries), the rest 8x8 (64).
          if (auto err = SkipScalingList(r, i < 6 ? 16 : 64)) return err;
        }
      }
    }
  }
  CD_READ(v, r.ReadExponentialGolombCode());  // log2_max_frame_num_minus4
  uint32_t poc_type;
  CD_READ(poc_type, r.ReadExponentialGolombCode());
  if (poc_type == 0) {
    CD_READ(v, r.ReadExponentialGolombCode());
  } else if (poc_type == 1) {
    int32_t s;
    CD_READ(v, r.ReadBit());
    CD_READ(s, r.ReadSE());
    CD_READ(s, r.ReadSE());
    uint32_t cycle;
    CD_READ(cycle, r.ReadExponentialGolombCode());
    // Bounds the loop below, whose count comes from the stream.
    if (cycle > 255) return ErrSPSInvalid;
    for (uint32_t i = 0; i < cycle; ++i) CD_READ(s, r.ReadSE());
    (void)s;
  }
  CD_READ(v, r.ReadExponentialGolombCode());  // max_num_ref_frames
  CD_READ(v, r.ReadBit());                    // gaps_in_frame_num_value_allowed_flag
  uint32_t w, h;
  CD_READ(w, r.ReadExponentialGolombCode());
  CD_READ(h, r.ReadExponentialGolombCode());
  if (w >= 4096 || h >= 4096) return ErrSPSInvalid;
  info.MbWidth = w + 1;
  info.MbHeight = h + 1;
  uint32_t frame_mbs_only;
  CD_READ(frame_mbs_only, r.ReadBit());
  if (!frame_mbs_only) CD_READ(v, r.ReadBit());  // mb_adaptive_frame_field_flag
  CD_READ(v, r.ReadBit());                       // direct_8x8_inference_flag
  uint32_t cropping;
  CD_READ(cropping, r.ReadBit());
  info.CropLeft = info.CropRight = info.CropTop = info.CropBottom = 0;
  uint64_t width = uint64_t(info.MbWidth) * 16;
  // With field coding the stored height counts pairs of macroblock rows, hence the factor 2: 34
  // gives 2 * 34 * 16 = 1088.
  uint64_t height = uint64_t(2 - frame_mbs_only) * info.MbHeight * 16;
  if (cropping) {
    CD_READ(info.CropLeft, r.ReadExponentialGolombCode());
    CD_READ(info.CropRight, r.ReadExponentialGolombCode());
    CD_READ(info.CropTop, r.ReadExponentialGolombCode());
    CD_READ(info.CropBottom, r.ReadExponentialGolombCode());
  }
  // Crop units (H.264 7.4.2.1.1): chroma sample size, doubled vertically for field coding.
  uint32_t array_type = separate_colour_plane ? 0 : chroma_format_idc;
  uint64_t unit_x = (array_type == 1 || array_type == 2) ? 2 : 1;
  // For 4:2:0 frame-only video the unit is 2 rows, so 1088 coded rows with CropBottom 4 give 1088
  // - 8 = 1080. With field coding the unit is 4, and CropBottom 2 gives the same.
  uint64_t unit_y = (array_type == 1 ? 2 : 1) * (2 - frame_mbs_only);
  uint64_t crop_x = unit_x * (uint64_t(info.CropLeft) + info.CropRight);
  uint64_t crop_y = unit_y * (uint64_t(info.CropTop) + info.CropBottom);
  // The 64-bit sums can't wrap, so oversized offsets are caught here and both sizes stay at least
  // 1.
  if (crop_x >= width || crop_y >= height) return ErrSPSInvalid;
  info.Width = uint32_t(width - crop_x);
  info.Height = uint32_t(height - crop_y);
  (void)v;
  return {};
}

// Returns the offset just past the last PPS; bytes after it are left unread. Old sets are cleared
// first, so a record can be reused, but after an error it may be partly filled.
util::Result<size_t> AVCDecoderConfigurationRecord::Unmarshal(std::span<const uint8_t> b) {
  if (b.size() < 7) return ErrNotEnoughLen;
  ConfigurationVersion = b[0];
  AVCProfileIndication = b[1];
  ProfileCompatibility = b[2];
  AVCLevelIndication = b[3];
  LengthSizeMinusOne = b[4] & 3;
  SPS.clear();
  PPS.clear();
  size_t off = 5;
  // Reads count sets, each with a 16-bit big-endian length, and moves the shared off past them.
  // The SPS call must come first, as it leaves off at the PPS count. Empty or truncated sets are
  // refused.
  auto read_sets = [&](int count, std::vector<std::vector<uint8_t>>& out) -> bool {
    for (int i = 0; i < count; ++i) {
      if (off + 2 > b.size()) return false;
      size_t len = size_t(b[off]) << 8 | b[off + 1];
      off += 2;
      if (len == 0 || off + len > b.size()) return false;
      out.emplace_back(b.begin() + long(off), b.begin() + long(off + len));
      off += len;
    }
    return true;
  };
  // The upper three bits are reserved, so 0xE1 means one SPS. The PPS count below uses its whole
  // byte.
  int sps = b[off++] & 0x1f;
  if (!read_sets(sps, SPS)) return ErrDecconfInvalid;
  if (off >= b.size()) return ErrDecconfInvalid;
  int pps = b[off++];
  if (!read_sets(pps, PPS)) return ErrDecconfInvalid;
  if (SPS.empty() || PPS.empty()) return ErrDecconfInvalid;
  return off;
}

// Reserved bits are written as ones: 4-byte NAL lengths (LengthSizeMinusOne 3) give 0xFF and one
// SPS gives 0xE1. Unmarshal masks them off again.
std::vector<uint8_t> AVCDecoderConfigurationRecord::Marshal() const {
  std::vector<uint8_t> out = {ConfigurationVersion, AVCProfileIndication, ProfileCompatibility, AVCLevelIndication,
                              uint8_t(0xfc | (LengthSizeMinusOne & 3)), uint8_t(0xe0 | (SPS.size() & 0x1f))};
  auto put = [&](const std::vector<uint8_t>& s) {
    out.push_back(uint8_t(s.size() >> 8));
    out.push_back(uint8_t(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  };
  for (auto& s : SPS) put(s);
  out.push_back(uint8_t(PPS.size()));
  for (auto& p : PPS) put(p);
  return out;
}

}  // namespace engine::codec
#undef CD_READ
