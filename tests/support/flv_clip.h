#pragma once
// The media most stream and plugin tests publish: a short clip made once by ffmpeg, read back as
// FLV tags, and the FLV tag reader that also reads what viewers receive.
#include "engine/util/bll.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct FlvTag {
  uint8_t type = 0;  // 8 audio, 9 video
  uint32_t ts = 0;   // ms
  std::vector<uint8_t> body;
  bool IsKey() const { return type == 9 && body.size() > 1 && (body[0] >> 4) == 1 && body[1] == 1; }
  bool IsHeader() const { return body.size() > 1 && body[1] == 0; }
};
// Reads the tags of an FLV file's bytes; stops at the first truncated tag.
std::vector<FlvTag> ParseFlv(const std::vector<uint8_t>& bytes);

// A 2 s clip made once by ffmpeg: 320x240 H.264 at 25 fps (a key frame every 25 frames, no B
// frames) and 44.1 kHz stereo AAC, as FLV tags in file order.
const std::vector<FlvTag>& Clip();
// The clip as an FLV file (made first when needed), for peers that read files.
std::string ClipPath();
// Index of the clip's nth video key frame tag (0: the first); the clip's size when it has fewer.
size_t ClipKeyIndex(size_t nth);

// A tag body as the buffer chain the publishers' AVCC entry points take.
engine::util::BLL ToBLL(const std::vector<uint8_t>& bytes);

}  // namespace testsupport
