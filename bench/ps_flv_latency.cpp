// Key-frame latency through the server: one simulated camera sends MPEG-PS over RTP/TCP to a
// media-server process started here (one RTP packet per write, NIC-paced, marker bit on each
// pack's last packet), N viewers read its HTTP-FLV as fast as they can. Measured per key frame:
// the time from writing its first RTP packet to the arrival of the first byte of its FLV tag at
// viewer 0 (the others only load the server).
//   make bench && build/bench/bench/ps_flv_latency 1 1000
// Options (environment): PS_LATENCY_SECONDS (default 20), PS_LATENCY_GOP (frames, default 25).
// Per N it prints the median, 90th percentile and largest latency in milliseconds.
#include "bench_util.h"
#include "ps_camera.h"
#include "support/http_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace pscam;

// Undoes HTTP chunking and finds the FLV tags of a video key frame (not sequence headers).
class KeyTagFinder {
 public:
  // Feeds received bytes; returns how many key-frame tags began in them.
  int Feed(const char* p, size_t n) {
    int found = 0;
    for (size_t i = 0; i < n; ++i) found += Byte(uint8_t(p[i]));
    return found;
  }

 private:
  int Byte(uint8_t b) {
    if (!body_) {  // response header, up to the blank line
      head_ = (head_ << 8) | b;
      if ((head_ & 0xFFFFFFFF) == 0x0D0A0D0A) body_ = true;
      return 0;
    }
    if (chunk_left_ == 0) {  // chunk size line: hex digits, CR LF (after a chunk: CR LF first)
      if (b == '\n') {
        if (size_line_) {
          chunk_left_ = size_;
          size_ = 0;
          size_line_ = false;
        } else {
          size_line_ = true;
        }
      } else if (size_line_ && b != '\r') {
        size_ = size_ * 16 + size_t(b <= '9' ? b - '0' : (b | 0x20) - 'a' + 10);
      }
      return 0;
    }
    --chunk_left_;
    return Flv(b);
  }

  // FLV: 9-byte header and the first previous-tag size, then tags (11-byte header, body, size).
  int Flv(uint8_t b) {
    if (skip_ > 0) {
      --skip_;
      return 0;
    }
    tag_.push_back(b);
    if (tag_.size() < 13) return 0;
    if (!header_done_) {
      header_done_ = true;
      tag_.erase(tag_.begin(), tag_.begin() + 13);
      return 0;
    }
    // tag_: 11 header bytes and the first two body bytes.
    const size_t body = size_t(tag_[1]) << 16 | size_t(tag_[2]) << 8 | tag_[3];
    const bool key = tag_[0] == 9 && tag_[11] == 0x17 && tag_[12] == 1;
    skip_ = body - 2 + 4;
    tag_.clear();
    return key ? 1 : 0;
  }

  uint32_t head_ = 0;
  bool body_ = false;
  bool size_line_ = true;
  size_t size_ = 0, chunk_left_ = 0, skip_ = 0;
  bool header_done_ = false;
  std::vector<uint8_t> tag_;
};

struct Latencies {
  std::vector<double> ms;
  int closed = 0;
};

Latencies Measure(const Media& media, const std::string& server, int viewers, int seconds) {
  Latencies out;
  const fs::path dir = fs::temp_directory_path() / ("ps-latency-" + std::to_string(getpid()) + "-" + std::to_string(viewers));
  const uint16_t http = testsupport::FreePort(), media_port = testsupport::FreePort();
  const pid_t pid = StartMediaServer(server, dir, http);
  Camera cam;
  cam.ssrc = 200000000u;
  Get(http, "/ps/api/receive?streamPath=bench/cam&ssrc=" + std::to_string(cam.ssrc) + "&reuse=1&port=tcp:127.0.0.1:" +
                std::to_string(media_port));
  cam.fd = Connect(media_port);
  int one = 1;
  setsockopt(cam.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  // Key frames sent: when their first packet was written.
  std::mutex mu;
  std::vector<Clock::time_point> sent_keys;
  std::atomic<bool> done{false};
  std::thread camera([&] {
    auto next = Clock::now();
    for (size_t k = 0; k < media.ticks.size() && !done; ++k) {
      const Tick& t = media.ticks[k];
      for (size_t i = 0; i < t.payloads.size(); ++i) {
        if (i == 0 && t.key) {
          std::lock_guard lk(mu);
          sent_keys.push_back(Clock::now());
        }
        if (!SendPacket(cam, t, i)) return;
        std::this_thread::sleep_until(Clock::now() + WireTime(t.payloads[i].size()));
      }
      next += std::chrono::milliseconds(40);
      std::this_thread::sleep_until(next);
    }
  });

  // Viewers join once the stream is up.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::string req = "GET /flv/bench/cam.flv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  int ep = epoll_create1(0);
  std::vector<int> fds;
  for (int i = 0; i < viewers; ++i) {
    int fd = Connect(http);
    if (fd < 0) continue;
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = fds.size();
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    fds.push_back(fd);
  }
  KeyTagFinder finder;
  bool first_key = true;  // the key frame a viewer starts with was sent before it came
  std::vector<epoll_event> events(1024);
  std::vector<char> buf(1 << 20);
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    int n = epoll_wait(ep, events.data(), int(events.size()), 100);
    for (int k = 0; k < n; ++k) {
      const size_t v = events[k].data.u64;
      for (;;) {
        ssize_t r = ::recv(fds[v], buf.data(), buf.size(), MSG_DONTWAIT);
        if (r > 0) {
          if (v == 0) {
            const auto now = Clock::now();
            for (int keys = finder.Feed(buf.data(), size_t(r)); keys > 0; --keys) {
              if (first_key) {
                first_key = false;
                continue;
              }
              // The key frame is the latest one sent before it arrived (they are a GOP apart).
              std::lock_guard lk(mu);
              auto it = std::upper_bound(sent_keys.begin(), sent_keys.end(), now);
              if (it != sent_keys.begin()) out.ms.push_back(std::chrono::duration<double, std::milli>(now - *(it - 1)).count());
            }
          }
          continue;
        }
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          ++out.closed;
          epoll_ctl(ep, EPOLL_CTL_DEL, fds[v], nullptr);
        }
        break;
      }
    }
  }
  done = true;
  camera.join();
  for (int fd : fds) close(fd);
  close(ep);
  close(cam.fd);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  fs::remove_all(dir);
  return out;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  const int seconds = EnvInt("PS_LATENCY_SECONDS", 20), gop = EnvInt("PS_LATENCY_GOP", 25);
  std::vector<int> ns;
  for (int i = 1; i < argc; ++i) ns.push_back(std::atoi(argv[i]));
  if (ns.empty()) ns = {1, 1000};
  const fs::path dir = fs::temp_directory_path() / ("ps-latency-media-" + std::to_string(getpid()));
  fs::create_directories(dir);
  Media media = MakeMedia(dir, seconds + 5, gop);
  fs::remove_all(dir);
  std::printf("media: %.2f Mbit/s, a key frame every %d frames; first RTP packet of a key frame -> first byte of its FLV tag\n",
              media.bitrate / 1e6, gop);
  std::printf("%8s %8s %10s %10s %10s %8s\n", "viewers", "frames", "median_ms", "p90_ms", "max_ms", "closed");
  for (int n : ns) {
    Latencies r = Measure(media, CD_MEDIA_SERVER, n, seconds);
    std::printf("%8d %8zu %10.1f %10.1f %10.1f %8d\n", n, r.ms.size(), Percentile(r.ms, 0.5), Percentile(r.ms, 0.9),
                Percentile(r.ms, 1.0), r.closed);
    std::fflush(stdout);
  }
  return 0;
}
