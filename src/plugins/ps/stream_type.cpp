#include "plugins/ps/stream_type.h"

namespace plugins::ps {

std::optional<VideoTrackChoice> ChooseVideoTrack(uint8_t stream_type, std::span<const uint8_t> frame) {
  if (stream_type == kStreamTypeH264) return VideoTrackChoice{kCodecIDH264, false, 0};
  if (stream_type == kStreamTypeH265) return VideoTrackChoice{kCodecIDH265, false, 0};
  if (frame.size() < 5) return std::nullopt;
  const uint8_t nal_type = frame[4] & 0x1F;
  const bool h264 = nal_type == 1 || (nal_type >= 5 && nal_type <= 9);
  return VideoTrackChoice{h264 ? kCodecIDH264 : kCodecIDH265, true, nal_type};
}

AudioTrackChoice ChooseAudioTrack(uint8_t stream_type, std::span<const uint8_t> frame) {
  using Action = AudioTrackChoice::Action;
  switch (stream_type) {
    case kStreamTypeAAC:
      return {Action::kCreate, kCodecIDAAC, AudioFraming::kADTS, true};
    case kStreamTypeG711A:
      return {Action::kCreate, kCodecIDPCMA, AudioFraming::kRaw, false};
    case kStreamTypeG711U:
      return {Action::kCreate, kCodecIDPCMU, AudioFraming::kRaw, false};
    case 0:
      if (frame.size() >= 2 && frame[0] == 0xFF && frame[1] >= 0xF0) {
        return {Action::kCreate, kCodecIDAAC, AudioFraming::kADTS, true};
      }
      return {Action::kDrop, 0, AudioFraming::kRaw, false};
    default:
      return {Action::kUnsupported, 0, AudioFraming::kRaw, false};
  }
}

AudioFraming AudioFramingOf(uint8_t stream_type) {
  return stream_type == kStreamTypeAAC || stream_type == 0 ? AudioFraming::kADTS : AudioFraming::kRaw;
}

}  // namespace plugins::ps
