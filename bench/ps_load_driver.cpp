// Load driver: N simulated cameras send MPEG-PS over RTP/TCP (RFC 4571) to the shared media port
// of a media-server process started here, at 25 fps and about 2 Mbit/s each, and the server's CPU
// time is read from /proc over a measuring window. The media is a 640x360 H.264 clip made by
// ffmpeg (2 Mbit/s, a key frame every 50 frames) plus 40 ms G.711 frames, one pack per frame.
//   make bench && build/bench/bench/ps_load_driver 50 200 1000
// Options (environment): PS_LOAD_WARMUP (s, default 5), PS_LOAD_WINDOW (s, default 10).
// Per N it prints the server's cores in use and its CPU per stream in percent of one core; the
// server's own warnings and errors appear as they come.
#include "bench_util.h"
#include "tools/media/ps_packer.h"
#include "support/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ps_fixtures::Bytes;
using Clock = std::chrono::steady_clock;

int EnvInt(const char* name, int def) {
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
std::vector<Bytes> AccessUnits(const Bytes& es) {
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

bool IsKey(const Bytes& au) {
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1F) == 5) return true;
  }
  return false;
}

// One frame time of a camera: its RTP packets as payload views with their time stamp.
struct Tick {
  std::vector<std::span<const uint8_t>> payloads;
  uint32_t ts = 0;
};

struct Media {
  std::vector<Bytes> packs;
  std::vector<Tick> ticks;  // 40 ms each: a video pack and an audio pack
  double bitrate = 0;
};

Media MakeMedia(const fs::path& dir, int seconds) {
  const fs::path h264 = dir / "cam.h264";
  Run("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25 -t " + std::to_string(seconds) +
      " -c:v libx264 -preset ultrafast -b:v 2M -maxrate 2M -bufsize 1M -g 50 -bf 0 -x264-params aud=1 -f h264 " +
      h264.string());
  std::ifstream in(h264, std::ios::binary);
  Bytes es((std::istreambuf_iterator<char>(in)), {});
  auto aus = AccessUnits(es);
  std::vector<ps_fixtures::MediaFrame> frames;
  for (size_t i = 0; i < aus.size(); ++i) {
    const uint64_t t = 90000 + i * 3600;
    bool key = IsKey(aus[i]);
    frames.push_back({true, std::move(aus[i]), t, t, key});
    frames.push_back({false, Bytes(320, 0xD5), t, t, false});
  }
  Media m;
  m.packs = ps_fixtures::PackStream(frames, {.audio_type = 0x90});
  size_t bytes = 0;
  for (size_t i = 0; i + 1 < m.packs.size(); i += 2) {
    Tick t;
    t.ts = uint32_t(frames[i].dts);
    for (size_t k = i; k < i + 2; ++k) {
      std::span<const uint8_t> pack(m.packs[k]);
      for (size_t off = 0; off < pack.size(); off += 1400) {
        t.payloads.push_back(pack.subspan(off, std::min<size_t>(1400, pack.size() - off)));
        bytes += t.payloads.back().size() + 14;
      }
    }
    m.ticks.push_back(std::move(t));
  }
  m.bitrate = double(bytes) * 8 / (double(m.ticks.size()) / 25.0);
  return m;
}

struct Camera {
  int fd = -1;
  uint32_t ssrc = 0;
  uint16_t seq = 0;
  std::vector<std::array<uint8_t, 14>> heads;  // length prefix + RTP header per packet
  std::vector<iovec> iov;
};

// Sends the camera's packets of one tick with one gathered write.
bool SendTick(Camera& c, const Tick& t) {
  c.heads.resize(t.payloads.size());
  c.iov.clear();
  for (size_t i = 0; i < t.payloads.size(); ++i) {
    auto& h = c.heads[i];
    const size_t len = 12 + t.payloads[i].size();
    const uint16_t seq = c.seq++;
    h = {uint8_t(len >> 8), uint8_t(len), 0x80, 96, uint8_t(seq >> 8), uint8_t(seq), uint8_t(t.ts >> 24), uint8_t(t.ts >> 16),
         uint8_t(t.ts >> 8), uint8_t(t.ts), uint8_t(c.ssrc >> 24), uint8_t(c.ssrc >> 16), uint8_t(c.ssrc >> 8), uint8_t(c.ssrc)};
    c.iov.push_back({h.data(), h.size()});
    c.iov.push_back({const_cast<uint8_t*>(t.payloads[i].data()), t.payloads[i].size()});
  }
  size_t first = 0;
  while (first < c.iov.size()) {
    const int cnt = int(std::min<size_t>(c.iov.size() - first, IOV_MAX));
    ssize_t n = writev(c.fd, c.iov.data() + first, cnt);
    if (n < 0) return false;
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

struct Result {
  int n = 0;
  double cores = 0;
  double sent_mbit = 0;
  int lagged_ticks = 0;
};

Result RunLoad(const Media& media, const std::string& server, int n, int warmup, int window) {
  Result r;
  r.n = n;
  const fs::path dir = fs::temp_directory_path() / ("ps-load-" + std::to_string(getpid()) + "-" + std::to_string(n));
  fs::create_directories(dir / "media_server");
  const uint16_t http = testsupport::FreePort(), media_port = testsupport::FreePort();
  std::ofstream(dir / "media_server" / "config.yaml")
      << "global:\n  loglang: en\n  loglevel: warn\n  logoutput: stdout\n  http:\n    listenaddr: 127.0.0.1:" << http
      << "\n    listenaddrtls: \"\"\nps:\n  relaymode: 0\n";
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    setenv("VEXA_SETTING_DIR", (dir / "settings").c_str(), 1);
    execl(server.c_str(), server.c_str(), nullptr);
    _exit(127);
  }
  auto deadline = Clock::now() + std::chrono::seconds(15);
  while (Get(http, "/api/sysinfo") != 200 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Each camera connects as soon as its stream is received and sends its first tick (a key frame
  // with the map) at once, as after an invite: a stream without tracks for the publish timeout
  // would end before a slow start-up of all the others is over.
  std::vector<Camera> cams(static_cast<size_t>(n));
  const auto reg0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto& c = cams[size_t(i)];
    c.ssrc = 100000000u + uint32_t(i);
    const std::string target = "/ps/api/receive?streamPath=bench/cam" + std::to_string(i) + "&ssrc=" +
                               std::to_string(c.ssrc) + "&reuse=1&port=tcp:127.0.0.1:" + std::to_string(media_port);
    if (Get(http, target) != 200) std::fprintf(stderr, "receive %d failed\n", i);
    c.fd = Connect(media_port);
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!SendTick(c, media.ticks[0])) {
      close(c.fd);
      c.fd = -1;
    }
  }
  std::fprintf(stderr, "%d streams received and started in %.1f s\n", n,
               std::chrono::duration<double>(Clock::now() - reg0).count());
  const auto tick = std::chrono::milliseconds(40);
  const int total_ticks = (warmup + window) * 25;
  const int warm_ticks = warmup * 25;
  auto next = Clock::now();
  double cpu0 = 0;
  Clock::time_point t0;
  size_t sent = 0;
  for (int k = 1; k < total_ticks && size_t(k) < media.ticks.size(); ++k) {
    if (k == warm_ticks) {
      cpu0 = bench::ProcessCpuSeconds(pid);
      t0 = Clock::now();
      sent = 0;
    }
    const Tick& t = media.ticks[size_t(k)];
    for (auto& c : cams) {
      if (c.fd >= 0 && !SendTick(c, t)) {
        close(c.fd);
        c.fd = -1;
      }
    }
    for (auto& p : t.payloads) sent += (p.size() + 14) * cams.size();
    next += tick;
    if (Clock::now() > next) {
      ++r.lagged_ticks;
    } else {
      std::this_thread::sleep_until(next);
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  r.cores = (bench::ProcessCpuSeconds(pid) - cpu0) / secs;
  r.sent_mbit = double(sent) * 8 / secs / 1e6;
  int alive = 0;
  for (auto& c : cams) {
    if (c.fd >= 0) {
      ++alive;
      close(c.fd);
    }
  }
  if (alive != n) std::fprintf(stderr, "%d of %d connections were closed by the server\n", n - alive, n);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  fs::remove_all(dir);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const int warmup = EnvInt("PS_LOAD_WARMUP", 5), window = EnvInt("PS_LOAD_WINDOW", 10);
  std::string server = CD_MEDIA_SERVER;
  std::vector<int> ns;
  for (int i = 1; i < argc; ++i) ns.push_back(std::atoi(argv[i]));
  if (ns.empty()) ns = {50, 200};
  const fs::path dir = fs::temp_directory_path() / ("ps-load-media-" + std::to_string(getpid()));
  fs::create_directories(dir);
  Media media = MakeMedia(dir, warmup + window + 1);
  fs::remove_all(dir);
  std::printf("media: %zu ticks, %.2f Mbit/s per camera (RTP/TCP bytes)\n", media.ticks.size(), media.bitrate / 1e6);
  // When the driver cannot keep up (lagged ticks), fewer bytes arrive than N cameras send: the last
  // column is the CPU per stream's worth of bytes actually sent.
  std::printf("%8s %12s %16s %14s %8s %20s\n", "streams", "server_cores", "cpu_per_stream_%", "sent_Mbit/s", "lagged",
              "cpu_per_sent_stream_%");
  for (int n : ns) {
    Result r = RunLoad(media, server, n, warmup, window);
    const double streams_sent = r.sent_mbit * 1e6 / media.bitrate;
    std::printf("%8d %12.3f %16.4f %14.1f %8d %20.4f\n", r.n, r.cores, r.cores * 100.0 / r.n, r.sent_mbit, r.lagged_ticks,
                streams_sent > 0 ? r.cores * 100.0 / streams_sent : 0.0);
    std::fflush(stdout);
  }
  return 0;
}
