#pragma once
// Clips encoded by ffmpeg (H.264, AAC in ADTS or G.711 A-law), cut into access units and audio
// frames with their time stamps, in decode order: the tests' two-second 320x240 clips, made at
// first use, and clips made to order for the simulated camera.
#include <cstdint>
#include <string>
#include <vector>

#include "tools/media/ps_packer.h"

namespace ps_fixtures {

struct Clip {
  std::vector<MediaFrame> frames;  // video and audio merged by DTS
  uint8_t audio_type;              // 0x0F or 0x90
  size_t video_count = 0;
  size_t audio_count = 0;
  uint64_t duration = 0;  // 90 kHz: video frames times the frame interval
};

// Time stamps start just below 2^32 so that the clip crosses it (they stay within 33 bits).
inline constexpr uint64_t kClipTimeBase = (uint64_t{1} << 32) - 45000;

const Clip& H264AacClip();
const Clip& H264G711Clip();

inline constexpr uint8_t kAudioAac = 0x0F;
inline constexpr uint8_t kAudioG711A = 0x90;

struct ClipSpec {
  std::string file;  // any file ffmpeg reads (video re-encoded, audio kept if any); empty: generated
  std::string pattern = "testsrc2";  // lavfi video source of a generated clip
  int seconds = 5;                   // length of a generated clip
  int width = 640;                   // size of a generated clip; a file keeps its own
  int height = 360;
  int fps = 25;
  int b_frames = 0;
  int gop = 50;
  uint8_t audio_type = kAudioG711A;  // kAudioAac or kAudioG711A
  uint64_t time_base = 0;
};
// Encodes the clip; throws with the failing command.
Clip MakeClip(const ClipSpec& want);

// Runs a shell command; returns its standard output, or throws with the command on failure.
std::string RunCommand(const std::string& cmd);
// A fresh directory under the system temp directory, removed at exit.
std::string TempDir();

}  // namespace ps_fixtures
