/*
 * Makes the clips on the first call of Files(): ffmpeg encodes one synthetic source into four
 * files, then two truncated copies are derived from the finished ones. The cuts read what the
 * commands wrote, so they have to come after them. Later calls return the same names without
 * running anything.
 */
#include "replay_fixtures.h"

#include "tools/media/media_clip.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace replaytest {

namespace fs = std::filesystem;

void CutFile(const std::string& from, const std::string& to, double fraction) {
  std::ifstream in(from, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An odd length lands inside a packet or a box, never on a boundary.
  size_t n = size_t(double(bytes.size()) * fraction) | 1;
  // A fraction of 1.0 on a 1000-byte file makes n 1001, so the minimum keeps the write inside the
  // buffer; an empty input writes nothing.
  std::ofstream(to, std::ios::binary).write(bytes.data(), long(std::min(n, bytes.size())));
}

const Fixtures& Files() {
  static const Fixtures f = [] {
    Fixtures f;
    f.dir = ps_fixtures::TempDir();
    fs::create_directories(fs::path(f.dir) / "clips");
    // The quotes keep a directory with spaces one argument of the shell command.
    auto at = [&](const std::string& name) { return "'" + (fs::path(f.dir) / name).string() + "'"; };
    const std::string in = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 "
                           "-f lavfi -i sine=frequency=440:sample_rate=44100 -t " + std::to_string(kClipSeconds) +
                           " -pix_fmt yuv420p -g 25 -c:a aac -b:a 64k ";
    const std::string h264 = "-c:v libx264 -preset veryfast -bf 2 ";
    ps_fixtures::RunCommand(in + h264 + at(f.mp4));
    ps_fixtures::RunCommand(in + h264 + "-movflags frag_keyframe+empty_moov+default_base_moof " + at(f.fmp4));
    ps_fixtures::RunCommand(in + h264 + "-f mpegts " + at(f.ts));
    ps_fixtures::RunCommand(in + "-c:v libx265 -preset ultrafast -x265-params log-level=error -f mpegts " + at(f.hevc_ts));
    CutFile((fs::path(f.dir) / f.ts).string(), (fs::path(f.dir) / f.ts_cut).string(), 0.5);
    CutFile((fs::path(f.dir) / f.fmp4).string(), (fs::path(f.dir) / f.fmp4_cut).string(), 0.6);
    return f;
  }();
  return f;
}

}  // namespace replaytest
