/*
 * Makes clips by running ffmpeg in a temporary directory and reading the results back. Encode
 * writes video and audio as separate elementary streams, cuts them into frames and gives each a 90
 * kHz time stamp; Merge then joins one audio form with the video in DTS order. The two test clips
 * share one cached encoding, while MakeClip encodes anew on each call. Failures surface as
 * std::runtime_error.
 */
#include "tools/media/media_clip.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace ps_fixtures {

namespace {
namespace fs = std::filesystem;

Bytes ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Deletes the listed directories when the program exits normally. The error_code overload keeps a
// failed removal from throwing out of the destructor.
struct Removal {
  std::vector<fs::path> dirs;
  ~Removal() {
    std::error_code ec;
    for (auto& d : dirs) fs::remove_all(d, ec);
  }
};
Removal& Removals() {
  static Removal r;
  return r;
}

// Access units of an Annex B stream, each beginning with its access unit delimiter (NAL type 9).
std::vector<Bytes> SplitAccessUnits(const Bytes& es) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 < es.size(); ++i) {
    // The low five bits of the byte after the start code are the NAL type. With a four-byte start
    // code, 00 00 00 01 09, the match is at index 1 and the unit begins at index 0, so the extra
    // zero does not end up on the previous unit.
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && (es[i + 3] & 0x1F) == 9) {
      starts.push_back(i > 0 && es[i - 1] == 0 ? i - 1 : i);
    }
  }
  std::vector<Bytes> aus;
  for (size_t k = 0; k < starts.size(); ++k) {
    // A unit runs up to the next delimiter, the last one to the end of the stream. Bytes before
    // the first delimiter are left out.
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : es.size();
    aus.emplace_back(es.begin() + starts[k], es.begin() + end);
  }
  return aus;
}

// True if a NAL unit of type 5 follows a start code, as with 0x65, where 0x65 & 0x1F is 5.
bool HasIdr(const Bytes& au) {
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1F) == 5) return true;
  }
  return false;
}

// ADTS frames (ISO 14496-3 1.A.2): 13-bit frame length in bytes 3 to 5.
std::vector<Bytes> SplitAdts(const Bytes& es) {
  std::vector<Bytes> frames;
  size_t i = 0;
  while (i + 7 <= es.size() && es[i] == 0xFF && (es[i + 1] & 0xF0) == 0xF0) {
    // The length counts the header too. Bytes 0x80, 0x2E, 0x7F give 0 + 46 * 8 + 3 = 371.
    const size_t len = (size_t{es[i + 3]} & 3) << 11 | size_t{es[i + 4]} << 3 | es[i + 5] >> 5;
    // A length below the 7-byte header is invalid, and 0 would keep the loop in place. Breaking
    // leaves i short of the end, which raises the error below.
    if (len < 7 || i + len > es.size()) break;
    frames.emplace_back(es.begin() + i, es.begin() + i + len);
    i += len;
  }
  if (i != es.size()) throw std::runtime_error("ADTS stream does not split into whole frames");
  return frames;
}

struct Encoded {
  std::vector<MediaFrame> video;
  std::vector<MediaFrame> aac;
  std::vector<MediaFrame> alaw;
  uint64_t duration = 0;
};

// Quotes a string for the shell. A single quote closes the quoting, is added escaped and opens it
// again: it's becomes 'it'\''s'.
std::string Quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Encodes the wanted clip's video, and its audio in the forms asked for, into separate elementary streams.
Encoded Encode(const ClipSpec& want, bool aac, bool alaw, const std::string& video_filter) {
  const std::string dir = TempDir();
  const auto rate = std::to_string(want.fps);
  std::string inputs, vmap = "0:v:0", amap;
  if (want.file.empty()) {
    const auto len = std::to_string(want.seconds);
    // Each -t stands before its -i and so limits that input; the generated sources would otherwise
    // not end.
    inputs = "-t " + len + " -f lavfi -i " + want.pattern + "=size=" + std::to_string(want.width) + "x" +
             std::to_string(want.height) + ":rate=" + rate + " -t " + len +
             " -f lavfi -i sine=frequency=440:sample_rate=44100 ";
    amap = "1:a";
  } else {
    inputs = "-i " + Quoted(want.file) + " ";
    // ffprobe prints nothing for a file without audio; amap then stays empty and the clip has
    // video only.
    const bool has_audio = !RunCommand("ffprobe -v error -select_streams a -show_entries stream=index -of csv=p=0 " +
                                       Quoted(want.file))
                                .empty();
    if (has_audio) amap = "0:a:0";
  }
  // MPEG-TS keeps the time stamps that a raw H.264 stream lacks, and its muxer supplies the
  // delimiters SplitAccessUnits looks for.
  std::string cmd = "ffmpeg -nostdin -v error " + inputs + "-map " + vmap + (video_filter.empty() ? "" : " -vf " + video_filter) +
                    " -r " + rate + " -c:v libx264 -preset veryfast -bf " + std::to_string(want.b_frames) + " -g " +
                    std::to_string(want.gop) + " -pix_fmt yuv420p -f mpegts " + dir + "/v.ts";
  if (!amap.empty() && aac) cmd += " -map " + amap + " -c:a aac -ar 44100 -b:a 64k -f adts " + dir + "/a.aac";
  if (!amap.empty() && alaw) cmd += " -map " + amap + " -c:a pcm_alaw -ar 8000 -ac 1 -f alaw " + dir + "/a.alaw";
  RunCommand(cmd);
  // The packets are copied, not encoded again, so the units here match the packets ffprobe lists
  // from v.ts one to one.
  RunCommand("ffmpeg -nostdin -v error -i " + dir + "/v.ts -c copy -f h264 " + dir + "/v.h264");
  // Decode order, one line "pts,dts" per packet, 90 kHz.
  std::istringstream times(
      RunCommand("ffprobe -v error -select_streams v:0 -show_entries "
                 "packet=pts,dts -of csv=p=0 " +
                 dir + "/v.ts"));

  Encoded e;
  const uint64_t base = want.time_base;
  auto aus = SplitAccessUnits(ReadFile(dir + "/v.h264"));
  std::string line;
  uint64_t first_dts = 0;
  for (size_t k = 0; std::getline(times, line);) {
    if (line.empty()) continue;
    uint64_t pts = 0, dts = 0;
    // The k check protects the indexing below when ffprobe lists more packets than there are
    // units; the opposite case is caught after the loop.
    if (std::sscanf(line.c_str(), "%lu,%lu", &pts, &dts) != 2 || k >= aus.size()) {
      throw std::runtime_error("unexpected ffprobe line: " + line);
    }
    if (k == 0) first_dts = dts;
    // Has to be read before the unit is moved into the frame.
    const bool key = HasIdr(aus[k]);
    // Shifts the times so that the first DTS equals base: with base 0, a first packet of pts
    // 133200 and dts 126000 gets 7200 and 0.
    e.video.push_back({true, std::move(aus[k]), pts - first_dts + base, dts - first_dts + base, key});
    ++k;
  }
  if (e.video.size() != aus.size() || e.video.empty()) {
    throw std::runtime_error("access units and ffprobe packets disagree");
  }
  // 50 frames at 25 fps last 50 * 90000 / 25 = 180000 ticks, two seconds.
  e.duration = e.video.size() * 90000 / want.fps;

  // Audio past the video's end would overlap the next round of a looped clip.
  if (fs::exists(dir + "/a.aac")) {
    auto adts = SplitAdts(ReadFile(dir + "/a.aac"));
    for (size_t k = 0; k < adts.size(); ++k) {
      // An AAC frame holds 1024 samples. Computing from k each time keeps the rounding from adding
      // up: frames 1 and 2 start at 2089 and 4179.
      const uint64_t t = k * 1024 * 90000 / 44100;
      if (t >= e.duration) break;
      e.aac.push_back({false, std::move(adts[k]), base + t, base + t, false});
    }
  }
  if (fs::exists(dir + "/a.alaw")) {
    const Bytes alaw = ReadFile(dir + "/a.alaw");
    const size_t frame = 320;  // 40 ms at 8 kHz
    // A-law has one byte per sample, and 40 ms are 3600 ticks. The last frame may be shorter than
    // 320 bytes.
    for (size_t off = 0, k = 0; off < alaw.size() && k * 3600 < e.duration; off += frame, ++k) {
      const uint64_t t = base + k * 3600;
      e.alaw.push_back(
          {false, Bytes(alaw.begin() + off, alaw.begin() + std::min(off + frame, alaw.size())), t, t, false});
    }
  }
  return e;
}

// The tests' clips: 320x240 with B-frames, noise so that every frame costs bits.
const Encoded& TestEncoding() {
  // Encoded once, on first use, with both audio forms, so that the two test clips have identical
  // video. If encoding throws, the next call tries again.
  static const Encoded enc = [] {
    ClipSpec want;
    want.pattern = "testsrc";
    want.seconds = 2;
    want.width = 320;
    want.height = 240;
    want.b_frames = 2;
    want.gop = 25;
    want.time_base = kClipTimeBase;
    Encoded e = Encode(want, true, true, "noise=alls=8:allf=t");
    if (e.video.size() < 40) throw std::runtime_error("test clip too short");
    return e;
  }();
  return enc;
}

Clip Merge(const std::vector<MediaFrame>& video, const std::vector<MediaFrame>& audio, uint8_t audio_type,
           uint64_t duration) {
  Clip c;
  c.audio_type = audio_type;
  c.frames = video;
  c.frames.insert(c.frames.end(), audio.begin(), audio.end());
  // The sort is stable and video was put in first, so at equal DTS the video frame precedes the
  // audio frame.
  std::stable_sort(c.frames.begin(), c.frames.end(),
                   [](const MediaFrame& a, const MediaFrame& b) { return a.dts < b.dts; });
  c.video_count = video.size();
  c.audio_count = audio.size();
  c.duration = duration;
  return c;
}
}  // namespace

// The command goes through the shell, so file names need Quoted. Only standard output is captured.
std::string RunCommand(const std::string& cmd) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("cannot run: " + cmd);
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe.get())) > 0;) out.append(buf, n);
  // Released from the pointer and closed by hand because the exit status is needed; the pointer's
  // own pclose serves the paths that throw.
  if (pclose(pipe.release()) != 0) throw std::runtime_error("command failed: " + cmd);
  return out;
}

std::string TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "ps-fixture-XXXXXX").string();
  // mkdtemp writes the chosen name over the XXXXXX in place, so tmpl is the real path afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  Removals().dirs.emplace_back(tmpl);
  return tmpl;
}

const Clip& H264AacClip() {
  static const Clip c = Merge(TestEncoding().video, TestEncoding().aac, kAudioAac, TestEncoding().duration);
  return c;
}

const Clip& H264G711Clip() {
  static const Clip c = Merge(TestEncoding().video, TestEncoding().alaw, kAudioG711A, TestEncoding().duration);
  return c;
}

// Encodes just the one audio form the clip will carry. A source file without audio gives a clip
// whose audio_count is 0.
Clip MakeClip(const ClipSpec& want) {
  const bool aac = want.audio_type == kAudioAac;
  Encoded e = Encode(want, aac, !aac, "");
  return Merge(e.video, aac ? e.aac : e.alaw, want.audio_type, e.duration);
}

}  // namespace ps_fixtures
