#pragma once
// Files for the replay tests, made once per test binary by ffmpeg in a directory of their own:
// 4 s of a 320x240 25 fps test pattern (a key frame every second) with a 440 Hz tone.
#include <string>

namespace replaytest {

inline constexpr int kClipSeconds = 4;

struct Fixtures {
  std::string dir;  // the replay directory
  // Names below dir.
  std::string mp4 = "clips/h264_aac.mp4";        // H.264 (B-frames) + AAC, moov at the end
  std::string fmp4 = "clips/h264_aac_frag.mp4";  // the same, fragmented
  std::string ts = "clips/h264_aac.ts";          // H.264 with B-frames + AAC
  std::string hevc_ts = "clips/h265_aac.ts";     // H.265 + AAC
  std::string ts_cut = "clips/h264_aac_cut.ts";  // the TS cut in the middle of a packet
  std::string fmp4_cut = "clips/h264_aac_frag_cut.mp4";
};

const Fixtures& Files();

// Copies the first part of file (bytes) to a new file.
void CutFile(const std::string& from, const std::string& to, double fraction);

}  // namespace replaytest
