/*
 * Makes a short clip with ffmpeg, parses it into audio and video tags, and converts tag bodies to
 * the engine's buffers. The file and the parsed tags are function-local statics, so ffmpeg and the
 * parser run on first use and later calls share the result.
 */
#include "support/flv_clip.h"

#include "support/command.h"
#include "support/files.h"

#include <fstream>
#include <iterator>
#include <span>

namespace testsupport {

std::vector<FlvTag> ParseFlv(const std::vector<uint8_t>& b) {
  std::vector<FlvTag> out;
  if (b.size() < 13 || b[0] != 'F' || b[1] != 'L' || b[2] != 'V') return out;
  // Bytes 5 to 8 give the header length, big-endian; 4 more skip the first previous-tag-size
  // field. A length of 9 puts the first tag at 13.
  size_t pos = (size_t(b[5]) << 24 | size_t(b[6]) << 16 | size_t(b[7]) << 8 | b[8]) + 4;
  while (pos + 11 <= b.size()) {
    size_t size = size_t(b[pos + 1]) << 16 | size_t(b[pos + 2]) << 8 | b[pos + 3];
    // The timestamp's top byte comes after its low three bytes.
    uint32_t ts = uint32_t(b[pos + 4]) << 16 | uint32_t(b[pos + 5]) << 8 | b[pos + 6] | uint32_t(b[pos + 7]) << 24;
    if (pos + 11 + size + 4 > b.size()) break;
    FlvTag t;
    t.type = b[pos];
    t.ts = ts;
    t.body.assign(b.begin() + long(pos + 11), b.begin() + long(pos + 11 + size));
    if (t.type == 8 || t.type == 9) out.push_back(std::move(t));
    pos += 11 + size + 4;
  }
  return out;
}

std::string ClipPath() {
  static const std::string path = [] {
    std::string p = TempPath("clip.flv");
    RunCommand("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 "
               "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 -ac 2 "
               "-c:v libx264 -preset ultrafast -g 25 -bf 0 -pix_fmt yuv420p -c:a aac -b:a 64k -f flv " +
               p + " 2>&1");
    return p;
  }();
  return path;
}

const std::vector<FlvTag>& Clip() {
  static const std::vector<FlvTag> tags = [] {
    std::ifstream f(ClipPath(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return ParseFlv(bytes);
  }();
  return tags;
}

size_t ClipKeyIndex(size_t nth) {
  const auto& tags = Clip();
  for (size_t i = 0; i < tags.size(); ++i) {
    // nth drops only on key frames: with nth 1 the first key makes it 0 and the second is
    // returned.
    if (tags[i].IsKey() && nth-- == 0) return i;
  }
  return tags.size();
}

engine::util::BLL ToBLL(const std::vector<uint8_t>& bytes) {
  engine::util::BLL b;
  b.Push(engine::util::Buffer::CopyOf(std::span<const uint8_t>(bytes)));
  return b;
}

}  // namespace testsupport
