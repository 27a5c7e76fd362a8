/*
 * Builds a clip once and replays it as camera traffic. MakeMedia has ffmpeg encode video, splits
 * it into access units, pairs each with an audio frame and cuts the resulting packs into views.
 * SendTick and SendPacket put a fresh header before each view and pass both to WriteAll, with the
 * Camera's heads and iov as scratch space, so one Camera must not be used by two threads at once.
 * The Media must outlive the sends, because ticks point into its packs.
 */
#include "ps_camera.h"

#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace pscam {


int EnvInt(const char* name, int def) {
  // A variable that is set but not numeric gives 0, not def.
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : def;
}

// The status of a GET, 0 when the server did not answer.
int Get(uint16_t port, const std::string& target) {
  auto r = testsupport::Fetch("GET", port, target);
  return r ? r->status : 0;
}

int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Stderr is not captured and the exit status is dropped, so a failed command shows only in what it
// printed.
std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Access units of an Annex B stream whose units start with an access unit delimiter.
pid_t StartMediaServer(const std::string& server, const std::filesystem::path& dir, uint16_t http) {
  std::filesystem::create_directories(dir / "media_server");
  std::ofstream(dir / "media_server" / "config.yaml")
      << "global:\n  loglang: en\n  loglevel: warn\n  logoutput: stdout\n  http:\n    listenaddr: 127.0.0.1:" << http
      << "\n    listenaddrtls: \"\"\nps:\n  relaymode: 0\n";
  pid_t pid = fork();
  if (pid == 0) {
    // The child has already changed directory when it starts the server, so a relative server path
    // resolves against dir. _exit keeps it from flushing stdio buffers inherited from the parent.
    if (chdir(dir.c_str()) != 0) _exit(127);
    setenv("VEXA_SETTING_DIR", (dir / "settings").c_str(), 1);
    execl(server.c_str(), server.c_str(), nullptr);
    _exit(127);
  }
  // Reaching the deadline is not reported: the pid is returned either way, and the caller must
  // kill and reap it.
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  while (Get(http, "/api/sysinfo") != 200 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return pid;
}

// Splits at NAL type 9. For 00 00 00 01 09 the match is at i = 1 and the zero before it moves the
// start to 0, so a four-byte start code stays whole. Bytes before the first delimiter are dropped.
static std::vector<Bytes> AccessUnits(const Bytes& es) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 < es.size(); ++i) {
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && (es[i + 3] & 0x1F) == 9) starts.push_back(i > 0 && es[i - 1] == 0 ? i - 1 : i);
  }
  std::vector<Bytes> aus;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] : es.size();
    aus.emplace_back(es.begin() + long(starts[k]), es.begin() + long(end));
  }
  return aus;
}

// NAL type 5 is an IDR slice: 0x65 & 0x1F = 5.
static bool IsKey(const Bytes& au) {
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1F) == 5) return true;
  }
  return false;
}



Media MakeMedia(const std::filesystem::path& dir, int seconds, int gop) {
  const std::filesystem::path h264 = dir / "cam.h264";
  // aud=1 writes the delimiters AccessUnits splits on; -bf 0 rules out B-frames, so one time stamp
  // can serve as both pts and dts below.
  Run("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25 -t " + std::to_string(seconds) +
      " -c:v libx264 -preset ultrafast -b:v 2M -maxrate 2M -bufsize 1M -g " + std::to_string(gop) + " -bf 0 -x264-params aud=1 -f h264 " +
      h264.string());
  std::ifstream in(h264, std::ios::binary);
  Bytes es((std::istreambuf_iterator<char>(in)), {});
  auto aus = AccessUnits(es);
  std::vector<ps_fixtures::MediaFrame> frames;
  for (size_t i = 0; i < aus.size(); ++i) {
    // 90 kHz clock: 3600 units are 40 ms, one frame at 25 fps.
    const uint64_t t = 90000 + i * 3600;
    // Must be read before the unit is moved into frames.
    bool key = IsKey(aus[i]);
    frames.push_back({true, std::move(aus[i]), t, t, key});
    frames.push_back({false, Bytes(320, 0xD5), t, t, false});
  }
  Media m;
  m.packs = ps_fixtures::PackStream(frames, {.audio_type = 0x90});
  size_t bytes = 0;
  // Packs i and i + 1 are the video and audio of one frame time; this relies on PackStream
  // returning one pack per frame, in order.
  for (size_t i = 0; i + 1 < m.packs.size(); i += 2) {
    Tick t;
    t.ts = uint32_t(frames[i].dts);
    t.key = frames[i].key;
    for (size_t k = i; k < i + 2; ++k) {
      std::span<const uint8_t> pack(m.packs[k]);
      // A 3000-byte pack gives 1400, 1400 and 200 bytes, with the marker on the third.
      for (size_t off = 0; off < pack.size(); off += 1400) {
        t.payloads.push_back(pack.subspan(off, std::min<size_t>(1400, pack.size() - off)));
        t.marker.push_back(off + 1400 >= pack.size());
        bytes += t.payloads.back().size() + 14;
      }
    }
    m.ticks.push_back(std::move(t));
  }
  m.bitrate = double(bytes) * 8 / (double(m.ticks.size()) / 25.0);
  return m;
}


static bool WriteAll(Camera& c);

// The length prefix counts the RTP header and payload but not itself: 1400 payload bytes give
// 1412, sent as 05 84.
static void AddPacket(Camera& c, const Tick& t, size_t i) {
  auto& h = c.heads.emplace_back();
  const size_t len = 12 + t.payloads[i].size();
  // Carries on across ticks and wraps from 65535 to 0.
  const uint16_t seq = c.seq++;
  const uint8_t pt = t.marker[i] ? 0x80 | 96 : 96;
  h = {uint8_t(len >> 8), uint8_t(len), 0x80, pt, uint8_t(seq >> 8), uint8_t(seq), uint8_t(t.ts >> 24), uint8_t(t.ts >> 16),
       uint8_t(t.ts >> 8), uint8_t(t.ts), uint8_t(c.ssrc >> 24), uint8_t(c.ssrc >> 16), uint8_t(c.ssrc >> 8), uint8_t(c.ssrc)};
}

// Sends the camera's packets of one tick with one gathered write.
bool SendTick(Camera& c, const Tick& t) {
  c.heads.clear();
  // iov keeps pointers into heads, so heads must not reallocate while the loop adds to it.
  c.heads.reserve(t.payloads.size());
  c.iov.clear();
  for (size_t i = 0; i < t.payloads.size(); ++i) {
    AddPacket(c, t, i);
    c.iov.push_back({c.heads.back().data(), c.heads.back().size()});
    c.iov.push_back({const_cast<uint8_t*>(t.payloads[i].data()), t.payloads[i].size()});
  }
  return WriteAll(c);
}

// Sends packet i of a tick with a write of its own.
bool SendPacket(Camera& c, const Tick& t, size_t i) {
  c.heads.clear();
  AddPacket(c, t, i);
  c.iov.assign({{c.heads.back().data(), c.heads.back().size()},
                {const_cast<uint8_t*>(t.payloads[i].data()), t.payloads[i].size()}});
  return WriteAll(c);
}

// Consumes c.iov as it goes. After false, part of a packet may already be sent, so the stream's
// framing is lost. Callers ignore SIGPIPE so that a closed peer ends up here as an error.
bool WriteAll(Camera& c) {
  size_t first = 0;
  while (first < c.iov.size()) {
    // writev rejects more than IOV_MAX entries, and each packet takes two.
    const int cnt = int(std::min<size_t>(c.iov.size() - first, IOV_MAX));
    ssize_t n = writev(c.fd, c.iov.data() + first, cnt);
    if (n < 0) return false;
    // A write may stop inside an entry: with entries of 14 and 1400 bytes and n = 500, the first
    // is skipped and the second advances by 486, leaving 914.
    while (n > 0 && first < c.iov.size()) {
      if (size_t(n) >= c.iov[first].iov_len) {
        n -= ssize_t(c.iov[first].iov_len);
        ++first;
      } else {
        c.iov[first].iov_base = static_cast<uint8_t*>(c.iov[first].iov_base) + n;
        c.iov[first].iov_len -= size_t(n);
        n = 0;
      }
    }
  }
  return true;
}

}  // namespace pscam
