/*
 * Picks the codec and audio framing for a new track from the listed stream type and the bytes of a
 * frame, keeping no state between calls. For listed H.264, H.265, AAC and G.711 the data can
 * overrule the type. PSPublisher asks only until the track exists, so an early answer holds from
 * then on.
 */
#include "plugins/ps/stream_type.h"

namespace plugins::ps {

std::optional<uint8_t> SniffVideoCodec(std::span<const uint8_t> annexb) {
  bool h264 = false;
  for (size_t i = 2; i + 2 < annexb.size(); ++i) {
    if (annexb[i] != 1 || annexb[i - 1] != 0 || annexb[i - 2] != 0) continue;
    const uint8_t b0 = annexb[i + 1], b1 = annexb[i + 2];
    if (b0 & 0x80) continue;  // forbidden_zero_bit
    const uint8_t type265 = b0 >> 1 & 0x3F;
    // 40 01 gives type 32, layer 0 and a nonzero temporal id: H.265. 67 gives type 51 here but 7
    // below: H.264.
    const uint8_t layer = uint8_t((b0 & 1) << 5 | b1 >> 3);
    // As H.264 these headers are types 0, 2 and 4 (data partitioning), which cameras never send.
    if (type265 >= 32 && type265 <= 34 && layer == 0 && (b1 & 7) != 0) return kCodecIDH265;
    if ((b0 & 0x1F) == 7 && (b0 & 0x60) != 0) h264 = true;
  }
  // Decided only after the whole scan, so an H.265 parameter set later in the frame still wins.
  if (h264) return kCodecIDH264;
  return std::nullopt;
}

bool LooksADTS(std::span<const uint8_t> f) {
  if (f.size() < 7 || f[0] != 0xFF || (f[1] & 0xF6) != 0xF0) return false;
  if ((f[2] >> 2 & 0x0F) >= 13) return false;
  // The 13-bit frame length includes the header: 80 2F FC gives 0 + 376 + 7 = 383.
  const size_t length = size_t(f[3] & 0x03) << 11 | size_t(f[4]) << 3 | f[5] >> 5;
  return length >= 7 && length <= f.size();
}

std::optional<VideoTrackChoice> ChooseVideoTrack(uint8_t stream_type, std::span<const uint8_t> frame) {
  if (stream_type == kStreamTypeH264 || stream_type == kStreamTypeH265) {
    const uint8_t listed = stream_type == kStreamTypeH264 ? kCodecIDH264 : kCodecIDH265;
    const auto data = SniffVideoCodec(frame);
    VideoTrackChoice c{data.value_or(listed), false, 0};
    c.confirmed = data.has_value();
    c.disagrees = data && *data != listed;
    return c;
  }
  if (frame.size() < 5) return std::nullopt;
  // Assumes a 4-byte start code, so byte 4 is the NAL header: 67 gives 7, H.264.
  const uint8_t nal_type = frame[4] & 0x1F;
  const bool h264 = nal_type == 1 || (nal_type >= 5 && nal_type <= 9);
  return VideoTrackChoice{h264 ? kCodecIDH264 : kCodecIDH265, true, nal_type};
}

AudioTrackChoice ChooseAudioTrack(uint8_t stream_type, std::span<const uint8_t> frame) {
  using Action = AudioTrackChoice::Action;
  const AudioTrackChoice aac{Action::kCreate, kCodecIDAAC, AudioFraming::kADTS, true};
  switch (stream_type) {
    case kStreamTypeAAC:
      if (!LooksADTS(frame)) return {Action::kCreate, kCodecIDPCMA, AudioFraming::kRaw, false, true};
      return aac;
    case kStreamTypeG711A:
    case kStreamTypeG711U:
      if (LooksADTS(frame)) {
        AudioTrackChoice c = aac;
        c.disagrees = true;
        return c;
      }
      return {Action::kCreate, stream_type == kStreamTypeG711A ? kCodecIDPCMA : kCodecIDPCMU,
              AudioFraming::kRaw, false};
    case 0:
      // Looser than LooksADTS: FF F1 is enough. Other frames are dropped, and the publisher asks
      // again with the next.
      if (frame.size() >= 2 && frame[0] == 0xFF && frame[1] >= 0xF0) return aac;
      return {Action::kDrop, 0, AudioFraming::kRaw, false};
    default:
      return {Action::kUnsupported, 0, AudioFraming::kRaw, false};
  }
}

}  // namespace plugins::ps
