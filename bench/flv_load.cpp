// Viewer load: a server process (the engine with its plugins, publishing one synthetic
// H.264 + AAC stream in real time) and this process as one-thread epoll client opening N
// HTTP-FLV, RTMP or RTSP (RTP over TCP) connections to that stream over loopback and counting each connection's
// bytes. Reported per protocol: the server's CPU (cores, from /proc), each viewer's received rate
// against the stream's, and the longest gap between two reads of any viewer; with --proto both,
// FLV and then RTMP against the same server in one run, and RTMP's CPU per viewer against FLV's;
// --proto all adds RTSP.
//
// Run: make bench && build/bench/bench/flv_load --viewers 1000 --kbps 1700 --seconds 20 [--proto both|rtsp|all]
// [--hold S: wait S seconds before the viewers connect]; FLV_LOAD_SERVER_WRAP="heaptrack -o F" runs the
// server process under that command.
#include "engine/engine.h"
#include "engine/publisher.h"
#include "engine/util/task.h"
#include "media_server/media_server.h"
#include "engine/codec/amf.h"
#include "plugins/rtmp/chunk.h"
#include "bench_util.h"
#include "support/http_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace engine;
using bench::AppendNal;
using bench::kPPS;
using bench::kSPS;
using bench::Slice;
using Clock = std::chrono::steady_clock;

struct Options {
  int viewers = 100;
  int kbps = 1700;
  int seconds = 20;
  int warmup = 3;
  int threads = 2;
  int hold = 0;  // seconds between the stream being up and the first viewer: time to attach a profiler
  std::string proto = "flv";  // flv, rtmp, rtsp, both (flv and rtmp) or all
};

// The server side: 25 fps video with a key frame every second, 44.1 kHz AAC at 128 kbit/s.
asio::awaitable<void> PublishLoop(int kbps) {
  // Runs until the server process is killed. If Publish fails, the coroutine ends and the server
  // stays up without a stream.
  auto pub = std::make_shared<Publisher>();
  pub->Config = EngineConfig().Publish;
  auto err = co_await pub->Publish("bench/live");
  if (err) {
    std::fprintf(stderr, "publish: %s\n", err.text().c_str());
    co_return;
  }
  auto video = pub->CreateVideoTrack(7);
  auto audio = pub->CreateAudioTrack(10);
  // Bytes per video frame once the audio's 128 kbit/s is taken off: 1700 gives 1572 * 1000 / 8 /
  // 25 = 7860. The floor of 1000 keeps the subtractions below from wrapping around, since the
  // parameter sets with their start codes take 39 bytes. main repeats this formula for the
  // expected rate, so change both together.
  size_t au = size_t(std::max(1000, (kbps - 128) * 1000 / 8 / 25));
  std::vector<uint8_t> key, inter;
  AppendNal(key, kSPS);
  AppendNal(key, kPPS);
  AppendNal(key, Slice(0x65, au - key.size() - 4));
  AppendNal(inter, Slice(0x41, au - 4));
  size_t alen = 7 + 362;
  // The frame length of 369 is split over bytes 3 to 5 of the header: 0x80, 0x2e and 0x3f.
  std::vector<uint8_t> adts{0xff, 0xf1, 0x50, uint8_t(0x80 | (alen >> 11)), uint8_t(alen >> 3),
                            uint8_t((alen & 7) << 5 | 0x1f), 0xfc};
  adts.resize(alen, 0x21);
  util::BytesPool pool;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto start = Clock::now();
  uint32_t pts = 90000, apts = 90000;
  for (uint64_t f = 0;; ++f) {
    // Deadlines count from the start, not from the previous frame, so delays do not add up: frame
    // 25 is due at 1000 ms even if frame 24 was late, and an overdue deadline completes at once.
    timer.expires_at(start + std::chrono::milliseconds(40 * f));
    co_await timer.async_wait(asio::use_awaitable);
    const auto& frame = f % 25 == 0 ? key : inter;
    // The track takes the buffer over, so each frame is copied into a pooled one and key and inter
    // stay intact for the next round.
    util::Buffer in = pool.Get(frame.size());
    std::memcpy(in.data(), frame.data(), frame.size());
    video->WriteAnnexB(pts, pts, std::move(in));
    pts += 3600;
    while (apts < pts) {
      util::Buffer a = pool.Get(adts.size());
      std::memcpy(a.data(), adts.data(), adts.size());
      audio->WriteADTS(apts, std::move(a));
      // Integer division gives 2089 ticks per 1024 samples. The loop runs once or twice per video
      // frame of 3600 ticks, which keeps audio level with video.
      apts += 1024 * 90000 / 44100;
    }
  }
}

// Body of the forked child; it never returns to main's code. The environment is filled in before
// the runtime starts its threads, because setenv must not run while other threads read the
// environment.
[[noreturn]] void Server(uint16_t port, uint16_t rtmpPort, uint16_t rtspPort, int threads, int kbps) {
  auto dir = std::filesystem::temp_directory_path() / ("flv-load-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  setenv("VEXA_SETTING_DIR", dir.c_str(), 1);
  setenv("GLOBAL_HTTP_LISTENADDR", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
  setenv("GLOBAL_HTTP_LISTENADDRTLS", "", 1);
  setenv("RTMP_TCP_LISTENADDR", ("127.0.0.1:" + std::to_string(rtmpPort)).c_str(), 1);
  setenv("RTSP_TCP_LISTENADDR", ("127.0.0.1:" + std::to_string(rtspPort)).c_str(), 1);
  setenv("RTSP_UDPADDR", "", 1);
  media_server::InstallPlugins();
  util::Runtime rt{static_cast<unsigned>(threads)};
  rt.Start();
  auto ctx = util::Context::Background().Child();
  // The context is passed as a parameter, which the coroutine frame keeps. A capture would die
  // with the temporary lambda while the coroutine is still running.
  util::SpawnDetached(rt.executor(), [](util::Context c) -> asio::awaitable<void> {
    ConfigInput in = RawConfig{"global:\n  http:\n    cors: true\n"};
    co_await Run(c, std::move(in));
  }(ctx));
  // Gives the engine time to come up first, as PublishLoop tries to publish only once.
  usleep(300000);
  util::SpawnDetached(rt.executor(), PublishLoop(kbps));
  // Keeps rt and ctx alive; pause returns after a handled signal, hence the loop.
  for (;;) pause();
}

// One viewer. bytes counts from the connection's start, while windowBytes, last and maxGap are
// reset when the measuring window opens.
struct Conn {
  int fd = -1;
  uint64_t bytes = 0;
  uint64_t windowBytes = 0;
  Clock::time_point last{};
  Clock::duration maxGap{};
  bool closed = false;
};

int Connect(uint16_t port) {
  // Non-blocking, so connect returns before the handshake is done and thousands of viewers can be
  // opened in a row. Measure learns from EPOLLOUT that the socket is ready.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (k == "--viewers") o.viewers = v;
    if (k == "--kbps") o.kbps = v;
    if (k == "--seconds") o.seconds = v;
    if (k == "--warmup") o.warmup = v;
    if (k == "--threads") o.threads = v;
    if (k == "--hold") o.hold = v;
    if (k == "--proto") o.proto = argv[i + 1];
  }
  return o;
}

// What an RTMP viewer sends at once: C0, C1, C2 and then connect, createStream and play of
// bench/live on stream 1 (the server answers in order; the first stream of a connection is 1).
// DESCRIBE, SETUP of both tracks over the connection and PLAY, sent at once: the server answers
// them in order.
std::string RtspRequest(uint16_t port) {
  // Each track gets its own pair of interleaved channels, 0-1 and 2-3, which keeps their packets
  // apart on the one connection.
  std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/bench/live";
  return "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n" +
         "SETUP " + url + "/streamid=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n" +
         "SETUP " + url + "/streamid=1 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n\r\n" +
         "PLAY " + url + " RTSP/1.0\r\nCSeq: 4\r\n\r\n";
}

std::string RtmpRequest() {
  namespace amf = engine::codec::amf;
  using V = amf::Value;
  auto hello = plugins::rtmp::ClientHello();
  std::string out(hello.begin(), hello.end());
  // C2 is all zeros instead of an echo of S1, because the request is built before the server has
  // sent anything.
  out.append(plugins::rtmp::kHandshakeSize, '\0');
  plugins::rtmp::ChunkWriter w;
  auto add = [&](amf::Encoder& e, uint32_t sid) {
    for (auto& b : w.Gather(plugins::rtmp::kCSCommand, plugins::rtmp::kCommandAMF0, 0, sid, e.Bytes())) {
      out.append(static_cast<const char*>(b.data()), b.size());
    }
  };
  amf::Encoder c, s, p;
  c.Str("connect").Num(1).Add(V::Obj({{"app", V::Str("bench")}, {"tcUrl", V::Str("rtmp://127.0.0.1/bench")}}));
  s.Str("createStream").Num(2).Nil();
  p.Str("play").Num(0).Nil().Str("live");
  add(c, 0);
  add(s, 0);
  // play goes out on stream 1 without waiting for the createStream answer; the two commands before
  // it use stream 0.
  add(p, 1);
  return out;
}

// cpuCores is CPU seconds per second of window, rates are in kbit/s and maxGap in seconds. The
// last three count viewers, and one viewer can appear in several of them.
struct Result {
  double cpuCores = 0;
  double minRate = 0, avgRate = 0, maxGap = 0;
  int closed = 0, starved = 0, stalled = 0;
};

// Opens all viewers, sends req on each once it is writable, and drains them until the window ends.
// Traffic during the warm-up is read but left out of the result, so connection setup and the first
// burst do not distort it.
Result Measure(const Options& o, pid_t server, uint16_t port, const std::string& req, double streamRate) {
  int ep = epoll_create1(0);
  std::vector<Conn> conns(size_t(o.viewers));
  for (size_t i = 0; i < conns.size(); ++i) {
    conns[i].fd = Connect(port);
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
  }
  std::vector<epoll_event> events(1024);
  // One buffer serves all viewers, since the data is only counted and then dropped.
  std::vector<char> scratch(1 << 20);
  auto t0 = Clock::now();
  auto measureFrom = t0 + std::chrono::seconds(o.warmup);
  auto end = measureFrom + std::chrono::seconds(o.seconds);
  double cpu0 = 0;
  bool measuring = false;
  while (Clock::now() < end) {
    // The timeout makes the loop check the clock at least about every 100 ms, even when no viewer
    // receives anything.
    int n = epoll_wait(ep, events.data(), int(events.size()), 100);
    auto now = Clock::now();
    if (!measuring && now >= measureFrom) {
      measuring = true;
      // The CPU baseline is taken together with the counter reset so both cover the same window.
      // Setting last to now also lets a viewer that never receives a byte show a growing gap.
      cpu0 = bench::ProcessCpuSeconds(server);
      for (auto& c : conns) {
        c.windowBytes = 0;
        c.maxGap = {};
        c.last = now;
      }
    }
    for (int k = 0; k < n; ++k) {
      auto& c = conns[events[k].data.u64];
      if (events[k].events & EPOLLOUT) {
        ::send(c.fd, req.data(), req.size(), MSG_NOSIGNAL);
        // Switches to reading only. Level-triggered EPOLLOUT would otherwise fire on every wait,
        // as the send buffer is nearly always free.
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = events[k].data.u64;
        epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        continue;
      }
      for (;;) {
        ssize_t r = ::recv(c.fd, scratch.data(), scratch.size(), 0);
        if (r > 0) {
          c.bytes += uint64_t(r);
          if (measuring) {
            c.windowBytes += uint64_t(r);
            // now is the time epoll_wait returned, so further reads in the same drain add a gap of
            // 0.
            c.maxGap = std::max(c.maxGap, now - c.last);
            c.last = now;
          }
          continue;
        }
        // End of stream or a real error. The socket leaves the epoll set, or it would be reported
        // ready again on every wait; its descriptor stays open until the results are gathered.
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          c.closed = true;
          epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        }
        break;
      }
    }
  }
  Result res;
  // Read before the loop over the viewers, so that work does not stretch the window. For example,
  // 5 CPU seconds over 20 s are 0.25 cores.
  res.cpuCores = (bench::ProcessCpuSeconds(server) - cpu0) / double(o.seconds);
  auto now = Clock::now();
  res.minRate = 1e18;
  double sum = 0;
  for (auto& c : conns) {
    // Counts the silence up to the end as well: a viewer whose last byte came 5 s into a 20 s
    // window gets a gap of about 15 s.
    c.maxGap = std::max(c.maxGap, now - c.last);
    double rate = double(c.windowBytes) * 8 / 1000 / double(o.seconds);
    res.minRate = std::min(res.minRate, rate);
    sum += rate;
    double gap = std::chrono::duration<double>(c.maxGap).count();
    res.maxGap = std::max(res.maxGap, gap);
    res.closed += c.closed;
    res.starved += rate < 0.95 * streamRate;
    res.stalled += gap > 1.0;  // a second without bytes: a player would have stopped
    ::close(c.fd);
  }
  res.avgRate = sum / double(conns.size());
  ::close(ep);
  return res;
}

// The server as a process of its own under a profiler (FLV_LOAD_SERVER_WRAP="heaptrack -o /tmp/h",
// say), which then sees its whole life.
[[noreturn]] void ExecWrapped(const char* wrap, uint16_t port, uint16_t rtmpPort, uint16_t rtspPort, const Options& o) {
  std::vector<std::string> args;
  std::istringstream words(wrap);
  for (std::string w; words >> w;) args.push_back(w);
  args.push_back(std::filesystem::read_symlink("/proc/self/exe"));
  for (auto v : {std::string("--server-process"), std::to_string(port), std::to_string(rtmpPort), std::to_string(rtspPort),
                 std::to_string(o.threads), std::to_string(o.kbps)}) {
    args.push_back(v);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  std::perror("exec FLV_LOAD_SERVER_WRAP");
  _exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--server-process") {
    Server(uint16_t(std::atoi(argv[2])), uint16_t(std::atoi(argv[3])), uint16_t(std::atoi(argv[4])), std::atoi(argv[5]),
           std::atoi(argv[6]));
  }
  Options o = Parse(argc, argv);
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  signal(SIGPIPE, SIG_IGN);
  uint16_t port = testsupport::FreePort();
  uint16_t rtmpPort = testsupport::FreePort();
  uint16_t rtspPort = testsupport::FreePort();
  pid_t server = fork();
  if (server == 0) {
    if (const char* wrap = std::getenv("FLV_LOAD_SERVER_WRAP")) ExecWrapped(wrap, port, rtmpPort, rtspPort, o);
    Server(port, rtmpPort, rtspPort, o.threads, o.kbps);
  }

  // Wait for the listeners and the stream.
  for (uint16_t p : {port, rtmpPort, rtspPort}) {
    for (int i = 0; i < 100; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(p);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (ok) break;
      usleep(100000);
    }
  }
  usleep(1500000);
  if (o.hold > 0) {
    std::fprintf(stderr, "server pid %d; viewers connect in %d s\n", int(server), o.hold);
    sleep(unsigned(o.hold));
  }

  double streamRate = double(((std::max(1000, (o.kbps - 128) * 1000 / 8 / 25)) * 25 + 369 * 44100 / 1024)) * 8 / 1000;  // kbit/s of media
  std::vector<std::string> protos;
  if (o.proto == "flv" || o.proto == "both" || o.proto == "all") protos.push_back("flv");
  if (o.proto == "rtmp" || o.proto == "both" || o.proto == "all") protos.push_back("rtmp");
  if (o.proto == "rtsp" || o.proto == "all") protos.push_back("rtsp");
  double flvPerViewer = 0;
  for (auto& proto : protos) {
    bool flv = proto == "flv";
    std::string req = proto == "rtmp"   ? RtmpRequest()
                      : proto == "rtsp" ? RtspRequest(rtspPort)
                                        : "GET /flv/bench/live.flv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    Result r = Measure(o, server, proto == "rtmp" ? rtmpPort : proto == "rtsp" ? rtspPort : port, req, streamRate);
    double perViewer = r.cpuCores / o.viewers;
    std::printf(
        "proto=%s viewers=%d stream_kbps=%.0f server_cpu_cores=%.3f cpu_per_viewer_ms_per_s=%.3f viewer_kbps_min=%.0f "
        "viewer_kbps_avg=%.0f below_95pct=%d stalled_over_1s=%d closed=%d max_gap_s=%.2f window_s=%d",
        proto.c_str(), o.viewers, streamRate, r.cpuCores, perViewer * 1000, r.minRate, r.avgRate, r.starved, r.stalled,
        r.closed, r.maxGap, o.seconds);
    if (!flv && flvPerViewer > 0) std::printf(" vs_flv=%.2fx", perViewer / flvPerViewer);
    std::printf("\n");
    std::fflush(stdout);
    if (flv) flvPerViewer = perViewer;
    usleep(1000000);  // the server lets the closed viewers go
  }
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  return 0;
}
