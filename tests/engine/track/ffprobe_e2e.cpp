// End to end against an independent decoder: ffmpeg makes short clips, the tracks take them
// apart and put them together again, ffprobe decodes what came out.
#include "engine/codec/codec.h"
#include "engine/codec/flv.h"
#include "engine/track/aac.h"
#include "engine/track/h264.h"
#include "engine/track/h265.h"
#include "fake.h"
#include "support/command.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

using namespace engine;
using namespace engine::track;
namespace fs = std::filesystem;

namespace {

// What cmd printed (standard error too); prefixed by its exit status when it failed, so that an
// expected empty output shows the failure.
std::string Shell(const std::string& cmd) {
  auto r = testsupport::RunCommand(cmd, {.join_stderr = true});
  return r.status == 0 ? r.output : "exit " + std::to_string(r.status) + ": " + r.output;
}

std::vector<uint8_t> ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

struct TempDir {
  testsupport::ScopedTempDir dir{"cd-ffprobe"};
  const fs::path path{dir.path};
};

// Writes bytes as file, has ffprobe decode every frame of it (any complaint fails the test) and
// returns its per-stream "codec,width,height,frames" lines.
std::string DecodeAll(const fs::path& file, const std::vector<uint8_t>& bytes) {
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
  EXPECT_EQ(Shell("ffprobe -v error -show_entries frame=pts -of csv=p=0 '" + file.string() + "' >/dev/null"), "");
  return Shell("ffprobe -v error -count_frames -show_entries stream=codec_name,width,height,nb_read_frames "
               "-of csv=p=0 '" + file.string() + "'");
}

struct Packet {
  int64_t pts, dts;  // 90 kHz
};
// Packets of one stream of a file, in file (decode) order.
std::vector<Packet> Packets(const fs::path& file, const char* stream) {
  std::string out = Shell("ffprobe -v error -select_streams " + std::string(stream) +
                        " -show_entries packet=pts,dts -of csv=p=0 '" + file.string() + "'");
  std::vector<Packet> pkts;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    pkts.push_back({std::stoll(line.substr(0, comma)), std::stoll(line.substr(comma + 1))});
  }
  return pkts;
}

// Access units of an Annex B stream (H.264 7.4.1.2.3, H.265 7.4.2.4.4): a new unit begins at
// the first parameter set, delimiter or prefix SEI after a picture's slices, or at a slice that
// starts a new picture.
std::vector<std::vector<uint8_t>> SplitAccessUnits(const std::vector<uint8_t>& s, bool hevc) {
  std::vector<size_t> nal_starts;  // offsets of start codes
  std::vector<size_t> nal_bodies;
  for (size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      nal_starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
      nal_bodies.push_back(i + 3);
      i += 2;
    }
  }
  std::vector<size_t> au_starts;
  bool has_vcl = false;
  bool prefix_open = false;
  for (size_t k = 0; k < nal_bodies.size(); ++k) {
    size_t b = nal_bodies[k];
    if (b + 2 >= s.size()) break;
    int type = hevc ? (s[b] >> 1) & 0x3f : s[b] & 0x1f;
    bool vcl = hevc ? type < 32 : (type >= 1 && type <= 5);
    bool prefix = hevc ? (type >= 32 && type <= 35) || type == 39 : (type >= 6 && type <= 9);
    if (k == 0) {
      au_starts.push_back(0);
      prefix_open = !vcl;
      has_vcl = vcl;
      continue;
    }
    if (prefix && has_vcl && !prefix_open) {
      au_starts.push_back(nal_starts[k]);
      prefix_open = true;
      has_vcl = false;
    } else if (vcl) {
      bool first_slice = hevc ? (s[b + 2] & 0x80) : (s[b + 1] & 0x80);
      if (first_slice && has_vcl) au_starts.push_back(nal_starts[k]);
      has_vcl = true;
      prefix_open = false;
    }
  }
  std::vector<std::vector<uint8_t>> aus;
  for (size_t k = 0; k < au_starts.size(); ++k) {
    size_t end = k + 1 < au_starts.size() ? au_starts[k + 1] : s.size();
    aus.emplace_back(s.begin() + long(au_starts[k]), s.begin() + long(end));
  }
  return aus;
}

std::vector<std::vector<uint8_t>> SplitADTS(const std::vector<uint8_t>& s) {
  std::vector<std::vector<uint8_t>> out;
  size_t off = 0;
  while (off + 7 <= s.size()) {
    size_t len = size_t(s[off + 3] & 3) << 11 | size_t(s[off + 4]) << 3 | s[off + 5] >> 5;
    if (len < 7 || off + len > s.size()) break;
    out.emplace_back(s.begin() + long(off), s.begin() + long(off + len));
    off += len;
  }
  return out;
}

// Appends one FLV tag (header, body, previous tag size) to file.
void Tag(std::vector<uint8_t>& file, uint8_t type, uint32_t ms, const std::vector<uint8_t>& body) {
  codec::FLVTag t;
  t.Build(type, ms, uint32_t(body.size()));
  file.insert(file.end(), t.Header().begin(), t.Header().end());
  file.insert(file.end(), body.begin(), body.end());
  file.insert(file.end(), t.Trailer().begin(), t.Trailer().end());
}

constexpr int64_t kShift = 90000;  // keeps every time stamp positive (B-frames start below 0)

}  // namespace

TEST(FFprobeTest, H264AndAacToFlv) {
  TempDir dir;
  auto clip = dir.path / "clip.mp4";
  ASSERT_EQ(Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                "-t 2 -pix_fmt yuv420p -c:v libx264 -g 25 -bf 2 -c:a aac -ac 2 '" + clip.string() + "'"),
            "");
  auto video = dir.path / "v.h264";
  auto audio = dir.path / "a.aac";
  ASSERT_EQ(Shell("ffmpeg -v error -y -i '" + clip.string() + "' -map 0:v -c copy -bsf:v h264_mp4toannexb -f h264 '" +
                video.string() + "' -map 0:a -c copy -f adts '" + audio.string() + "'"),
            "");
  auto vpk = Packets(clip, "v:0");
  auto apk = Packets(clip, "a:0");
  auto aus = SplitAccessUnits(ReadFile(video), false);
  auto frames = SplitADTS(ReadFile(audio));
  ASSERT_EQ(aus.size(), 50u);
  ASSERT_EQ(aus.size(), vpk.size());
  ASSERT_EQ(frames.size(), apk.size());
  ASSERT_GT(frames.size(), 80u);
  // The mp4 keeps audio at 1/44100 and video at a finer clock: bring both to 90 kHz.
  std::string vtb = Shell("ffprobe -v error -select_streams v:0 -show_entries stream=time_base -of csv=p=0 '" + clip.string() + "'");
  std::string atb = Shell("ffprobe -v error -select_streams a:0 -show_entries stream=time_base -of csv=p=0 '" + clip.string() + "'");
  auto to90k = [](std::vector<Packet>& p, const std::string& tb) {
    int64_t num = std::stoll(tb.substr(0, tb.find('/'))), den = std::stoll(tb.substr(tb.find('/') + 1));
    for (auto& k : p) {
      k.pts = k.pts * 90000 * num / den + kShift;
      k.dts = k.dts * 90000 * num / den + kShift;
    }
  };
  to90k(vpk, vtb);
  to90k(apk, atb);

  auto pub = std::make_shared<fake::Publisher>();
  auto aac = NewAAC(pub);
  pub->audio = aac.get();
  auto h264 = NewH264(pub);
  aac->AVCCReaders = 1;  // the FLV view is built only for its readers
  h264->AVCCReaders = 1;

  std::vector<uint8_t> flv(codec::FLVHeader.begin(), codec::FLVHeader.end());
  uint32_t vseq = 0, aseq = 0;
  int video_tags = 0, audio_tags = 0;
  std::vector<int64_t> want_pts;
  auto emit = [&](Media& t, uint32_t& seen, uint8_t type, int& count) {
    const AVFrame* f = t.LastValue();
    if (t.Current()->Value.Sequence == seen) return;  // nothing completed (dropped before the first key frame)
    // The decoder configuration goes before the first frame of its kind.
    if (seen == 0) Tag(flv, type, uint32_t(f->DTS / 90), *t.GetSequenceHead());
    seen = t.Current()->Value.Sequence;
    Tag(flv, type, uint32_t(f->DTS / 90), f->AVCC.ToBytes());
    ++count;
  };
  // Feed both in decode-time order, as a demuxer would.
  size_t vi = 0, ai = 0;
  while (vi < aus.size() || ai < frames.size()) {
    bool take_video = ai >= frames.size() || (vi < aus.size() && vpk[vi].dts <= apk[ai].dts);
    if (take_video) {
      h264->WriteAnnexB(uint32_t(vpk[vi].pts), uint32_t(vpk[vi].dts), util::Buffer::CopyOf(aus[vi]));
      emit(*h264, vseq, 9, video_tags);
      want_pts.push_back(vpk[vi].pts / 90);
      ++vi;
    } else {
      aac->WriteADTS(uint32_t(apk[ai].pts), util::Buffer::CopyOf(frames[ai]));
      emit(*aac, aseq, 8, audio_tags);
      ++ai;
    }
  }
  EXPECT_EQ(video_tags, 50);
  EXPECT_GT(audio_tags, 80);
  auto out = dir.path / "out.flv";

  // ffprobe decodes every frame: no errors, the size and the count, and the presentation times.
  std::string streams = DecodeAll(out, flv);
  EXPECT_NE(streams.find("h264,320,240,50"), std::string::npos) << streams;
  EXPECT_NE(streams.find("aac," + std::to_string(audio_tags)), std::string::npos) << streams;
  std::string pts = Shell("ffprobe -v error -select_streams v:0 -show_entries frame=pts -of csv=p=0 '" + out.string() + "'");
  std::vector<int64_t> got;
  std::istringstream in(pts);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) got.push_back(std::stoll(l));
  }
  std::sort(want_pts.begin(), want_pts.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want_pts);
}

TEST(FFprobeTest, H265ThroughRtpRebuildsTheAnnexBStream) {
  TempDir dir;
  auto clip = dir.path / "clip.mp4";
  ASSERT_EQ(Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 2 -pix_fmt yuv420p -c:v libx265 "
                "-x265-params log-level=none:keyint=25 '" + clip.string() + "'"),
            "");
  auto video = dir.path / "v.hevc";
  ASSERT_EQ(Shell("ffmpeg -v error -y -i '" + clip.string() + "' -c copy -bsf:v hevc_mp4toannexb -f hevc '" + video.string() + "'"), "");
  auto vpk = Packets(clip, "v:0");
  auto aus = SplitAccessUnits(ReadFile(video), true);
  ASSERT_EQ(aus.size(), 50u);
  ASSERT_EQ(vpk.size(), aus.size());
  std::string tb = Shell("ffprobe -v error -select_streams v:0 -show_entries stream=time_base -of csv=p=0 '" + clip.string() + "'");
  int64_t num = std::stoll(tb.substr(0, tb.find('/'))), den = std::stoll(tb.substr(tb.find('/') + 1));

  auto sender = NewH265(std::make_shared<fake::Publisher>());
  sender->RTPReaders = 1;  // the RTP view is built only for its readers
  auto receiver = NewH265(std::make_shared<fake::Publisher>());
  std::vector<uint8_t> rebuilt;
  std::vector<std::vector<uint8_t>> sent_units, got_units;
  uint32_t sent = 0, got = 0;
  uint16_t seq = 65500;  // wraps on the way
  int fragments = 0;
  std::vector<util::Buffer> wire;
  auto drain_receiver = [&] {
    while (got != receiver->Current()->Value.Sequence) {
      const AVFrame& f = receiver->Current()->Move(int(got) - int(receiver->Current()->Value.Sequence))->Value;
      util::VectorWriter w(rebuilt);
      f.WriteAnnexBTo(w);
      for (auto& u : f.AUList) got_units.push_back(u.ToBytes());
      ++got;
    }
  };
  for (size_t i = 0; i < aus.size(); ++i) {
    int64_t pts = vpk[i].pts * 90000 * num / den + kShift, dts = vpk[i].dts * 90000 * num / den + kShift;
    sender->WriteAnnexB(uint32_t(pts), uint32_t(dts), util::Buffer::CopyOf(aus[i]));
    ASSERT_EQ(sender->Current()->Value.Sequence, ++sent);
    const AVFrame& f = *sender->LastValue();
    for (auto& u : f.AUList) sent_units.push_back(u.ToBytes());
    for (auto& r : f.RTP) {
      fragments += r.H265Type() == 49;
      RTPFrame copy = r;
      copy.Packet.SequenceNumber = seq++;
      wire.push_back(copy.Marshal());
    }
    // Deliver with some packets swapped, as a network might.
    for (size_t k = 0; k + 1 < wire.size(); k += 2) {
      if ((k / 2) % 3 == 1) std::swap(wire[k], wire[k + 1]);
    }
    for (auto& raw : wire) {
      auto* item = receiver->GetRTPFromPool();
      ASSERT_TRUE(item->Value.Unmarshal(raw).ok());
      receiver->WriteRTP(item);
    }
    wire.clear();
    drain_receiver();
  }
  EXPECT_EQ(got, 50u);
  EXPECT_EQ(got_units, sent_units);  // every NAL unit, byte for byte
  EXPECT_GT(fragments, 0);  // the key frames were cut into fragmentation units
  std::string streams = DecodeAll(dir.path / "out.hevc", rebuilt);
  EXPECT_NE(streams.find("hevc,320,240,50"), std::string::npos) << streams;
}
