// Load driver: N simulated cameras send MPEG-PS over RTP/TCP (RFC 4571) to the shared media port
// of a media-server process started here, at 25 fps and about 2 Mbit/s each, and the server's CPU
// time and memory are read from /proc over a measuring window. The media is a 640x360 H.264 clip
// made by ffmpeg (2 Mbit/s, a key frame every 50 frames) plus 40 ms G.711 frames, one pack per
// frame, the marker bit on the last packet of each pack.
// As cameras send it, each RTP packet goes in a write of its own, spaced as a 100 Mbit/s NIC sends
// them, the cameras spread over the frame time; PS_LOAD_MODE=frame writes a camera's whole frame
// time with one gathered write instead.
//   make bench && build/bench/bench/ps_load_driver 50 200
// Options (environment): PS_LOAD_WARMUP (s, default 5), PS_LOAD_WINDOW (s, default 10),
// PS_LOAD_MODE (packet or frame), PS_LOAD_PHASE (spread: the cameras' key frames spread over the
// group of pictures, as independent cameras send them; aligned: all at once), PS_LOAD_SERVER (the
// server to start).
// Per N it prints the server's cores in use, its CPU per stream in percent of one core and its
// RSS per stream; the server's own warnings and errors appear as they come.
#include "bench_util.h"
#include "ps_camera.h"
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

#include <algorithm>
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
using namespace pscam;

struct Result {
  int n = 0;
  double cores = 0;
  size_t rss = 0;
  double sent_mbit = 0;
  int lagged_ticks = 0;
};

// Frames a group of pictures spans in the clip.
constexpr int kGop = 50;

Result RunLoad(const Media& media, const std::string& server, int n, int warmup, int window, bool per_packet, bool aligned) {
  Result r;
  r.n = n;
  const fs::path dir = fs::temp_directory_path() / ("ps-load-" + std::to_string(getpid()) + "-" + std::to_string(n));
  const uint16_t http = testsupport::FreePort(), media_port = testsupport::FreePort();
  const pid_t pid = StartMediaServer(server, dir, http);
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
  // Independent cameras do not send their key frames in step: after the first tick, camera i runs
  // i/n of a group of pictures ahead (PS_LOAD_PHASE=aligned keeps them all in step).
  auto tick_of = [&](size_t ci, int k) -> const Tick& {
    return media.ticks[size_t(k) + (aligned ? 0 : ci * kGop / cams.size())];
  };
  for (int k = 1; k < total_ticks && size_t(k + kGop) < media.ticks.size(); ++k) {
    if (k == warm_ticks) {
      cpu0 = bench::ProcessCpuSeconds(pid);
      t0 = Clock::now();
      sent = 0;
    }
    if (per_packet) {
      // Camera i starts i/n of the frame time in; its packets follow at wire speed.
      struct Send {
        std::chrono::nanoseconds at;
        size_t cam, packet;
      };
      std::vector<Send> sends;
      for (size_t ci = 0; ci < cams.size(); ++ci) {
        std::chrono::nanoseconds at = tick * ci / cams.size();
        const Tick& t = tick_of(ci, k);
        for (size_t i = 0; i < t.payloads.size(); ++i) {
          sends.push_back({at, ci, i});
          at += WireTime(t.payloads[i].size());
        }
      }
      std::sort(sends.begin(), sends.end(), [](const Send& a, const Send& b) { return a.at < b.at; });
      const auto start = next;
      for (const auto& s : sends) {
        auto& c = cams[s.cam];
        if (c.fd < 0) continue;
        if (Clock::now() + std::chrono::microseconds(100) < start + s.at) std::this_thread::sleep_until(start + s.at);
        if (!SendPacket(c, tick_of(s.cam, k), s.packet)) {
          close(c.fd);
          c.fd = -1;
        }
      }
    } else {
      for (size_t ci = 0; ci < cams.size(); ++ci) {
        auto& c = cams[ci];
        if (c.fd >= 0 && !SendTick(c, tick_of(ci, k))) {
          close(c.fd);
          c.fd = -1;
        }
      }
    }
    for (size_t ci = 0; ci < cams.size(); ++ci) {
      for (auto& p : tick_of(ci, k).payloads) sent += p.size() + 14;
    }
    next += tick;
    if (Clock::now() > next) {
      ++r.lagged_ticks;
    } else {
      std::this_thread::sleep_until(next);
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  r.cores = (bench::ProcessCpuSeconds(pid) - cpu0) / secs;
  r.rss = bench::ProcessRssBytes(pid);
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
  const char* mode = std::getenv("PS_LOAD_MODE");
  const bool per_packet = !mode || std::string(mode) != "frame";
  const char* phase = std::getenv("PS_LOAD_PHASE");
  const bool aligned = phase && std::string(phase) == "aligned";
  // PS_LOAD_SERVER: another server binary or a wrapper script (a heap profiler around it, say).
  std::string server = std::getenv("PS_LOAD_SERVER") ? std::getenv("PS_LOAD_SERVER") : CD_MEDIA_SERVER;
  std::vector<int> ns;
  for (int i = 1; i < argc; ++i) ns.push_back(std::atoi(argv[i]));
  if (ns.empty()) ns = {50, 200};
  const fs::path dir = fs::temp_directory_path() / ("ps-load-media-" + std::to_string(getpid()));
  fs::create_directories(dir);
  Media media = MakeMedia(dir, warmup + window + 1 + kGop / 25, kGop);
  fs::remove_all(dir);
  std::printf("media: %zu ticks, %.2f Mbit/s per camera (RTP/TCP bytes), %s\n", media.ticks.size(), media.bitrate / 1e6,
              per_packet ? "one write per RTP packet, NIC-paced" : "one gathered write per camera and frame time");
  // When the driver cannot keep up (lagged ticks), fewer bytes arrive than N cameras send: the last
  // column is the CPU per stream's worth of bytes actually sent.
  std::printf("%8s %12s %16s %10s %14s %14s %8s %20s\n", "streams", "server_cores", "cpu_per_stream_%", "rss_MB",
              "rss_per_str_MB", "sent_Mbit/s", "lagged", "cpu_per_sent_stream_%");
  for (int n : ns) {
    Result r = RunLoad(media, server, n, warmup, window, per_packet, aligned);
    const double streams_sent = r.sent_mbit * 1e6 / media.bitrate;
    std::printf("%8d %12.3f %16.4f %10.1f %14.2f %14.1f %8d %20.4f\n", r.n, r.cores, r.cores * 100.0 / r.n, double(r.rss) / 1e6,
                double(r.rss) / 1e6 / r.n, r.sent_mbit, r.lagged_ticks, streams_sent > 0 ? r.cores * 100.0 / streams_sent : 0.0);
    std::fflush(stdout);
  }
  return 0;
}
