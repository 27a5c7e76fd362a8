// Stream fan-out: one publisher writing a 25 fps, 2 Mbit/s H.264 + 44.1 kHz AAC stream through a
// real stream; N subscribers play it in FLV mode, each writing to a connection that discards.
// Everything runs on one io_context thread in lock step with the media: each iteration writes
// one second of media and lets every subscriber catch up. Reported:
//   cpu_ms_per_media_s    process CPU for one second of media (publisher + N subscribers)
//   sub_us_per_media_s    (that − the same with no subscriber) / N: one subscriber's cost
// Run: make bench && build/bench/bench/stream_fanout_bench
#include "engine/engine.h"
#include "engine/publisher.h"
#include "engine/stream.h"
#include "engine/subscriber.h"
#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstring>
#include <ctime>

namespace {

namespace asio = boost::asio;
using namespace engine;
using bench::AppendNal;
using bench::kPPS;
using bench::kSPS;
using bench::Slice;

constexpr size_t kAccessUnit = 2'000'000 / 8 / 25;  // 2 Mbit/s at 25 fps

class Discard : public AsyncWriter {
 public:
  asio::awaitable<util::Error> WriteBuffers(std::span<const asio::const_buffer> bufs) override {
    bytes += asio::buffer_size(bufs);
    co_return util::Error();
  }
  uint64_t bytes = 0;
};

class Viewer : public Subscriber {};

double ProcessCPU() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

asio::awaitable<void> Play(std::shared_ptr<Viewer> v, std::string path) {
  auto err = co_await v->Subscribe(path);
  if (!err) co_await v->PlayBlock(PlayMode::FLV);
}

asio::awaitable<void> Admit(std::shared_ptr<Publisher> p, std::string path, bool* done) {
  auto err = co_await p->Publish(path);
  *done = !err;
}

struct FanOut {
  asio::io_context io;
  std::shared_ptr<Publisher> pub = std::make_shared<Publisher>();
  std::vector<std::shared_ptr<Viewer>> viewers;
  std::vector<std::shared_ptr<Discard>> sinks;
  std::shared_ptr<track::Video> video;
  std::shared_ptr<track::Audio> audio;
  util::BytesPool pool;
  std::vector<uint8_t> key, inter, adts;
  uint32_t pts = 90000, apts = 90000;
  uint64_t frames = 0;
  std::string path;

  explicit FanOut(int n) : path("bench/fanout" + std::to_string(n)) {
    AppendNal(key, kSPS);
    AppendNal(key, kPPS);
    AppendNal(key, Slice(0x65, kAccessUnit - key.size() - 4));
    AppendNal(inter, Slice(0x41, kAccessUnit - 4));
    size_t alen = 7 + 370;  // ~128 kbit/s AAC
    adts = {0xff, 0xf1, 0x50, uint8_t(0x80 | (alen >> 11)), uint8_t(alen >> 3), uint8_t((alen & 7) << 5 | 0x1f), 0xfc};
    adts.resize(alen, 0x21);

    pub->Config = EngineConfig().Publish;
    pub->Config->SpeedLimit = std::chrono::nanoseconds(0);
    bool admitted = false;
    asio::co_spawn(io, Admit(pub, path, &admitted), asio::detached);
    io.poll();
    video = pub->CreateVideoTrack(7);
    audio = pub->CreateAudioTrack(10);
    for (int i = 0; i < 5; ++i) Second(5);  // the tracks announce themselves
    for (int i = 0; i < n; ++i) {
      auto v = std::make_shared<Viewer>();
      v->Config = EngineConfig().Subscribe;
      v->Config->SubMode = 2;  // steady state: no catch-up jumps, no pacing
      auto sink = std::make_shared<Discard>();
      v->SetIO(sink);
      viewers.push_back(v);
      sinks.push_back(sink);
      asio::co_spawn(io, Play(v, path), asio::detached);
    }
    io.poll();
    Second(25);
  }
  ~FanOut() {
    if (auto s = pub->GetStream()) s->Close();
    for (int i = 0; i < 200 && io.poll() > 0; ++i) {
    }
    io.run_for(std::chrono::milliseconds(50));
  }

  // Writes frames video frames with their audio, then lets everyone catch up.
  void Second(int frames_n = 25) {
    for (int f = 0; f < frames_n; ++f) {
      const auto& au = frames % 25 == 0 ? key : inter;
      util::Buffer in = pool.Get(au.size());
      std::memcpy(in.data(), au.data(), au.size());
      video->WriteAnnexB(pts, pts, std::move(in));
      pts += 3600;
      while (apts < pts) {
        util::Buffer a = pool.Get(adts.size());
        std::memcpy(a.data(), adts.data(), adts.size());
        audio->WriteADTS(apts, std::move(a));
        apts += 1024 * 90000 / 44100;
      }
      ++frames;
      io.poll();
    }
  }
};

double g_publisher_only = 0;  // CPU seconds per media second with no subscriber

void BM_StreamFanOutFLV(benchmark::State& state) {
  const int n = int(state.range(0));
  FanOut f(n);
  double cpu = 0;
  int64_t seconds = 0;
  for (auto _ : state) {
    double t0 = ProcessCPU();
    f.Second();
    cpu += ProcessCPU() - t0;
    ++seconds;
  }
  double per_second = cpu / double(seconds);
  if (n == 0) g_publisher_only = per_second;
  uint64_t bytes = 0;
  for (auto& s : f.sinks) bytes += s->bytes;
  state.counters["cpu_ms_per_media_s"] = per_second * 1e3;
  if (n > 0) {
    state.counters["sub_us_per_media_s"] = (per_second - g_publisher_only) * 1e6 / n;
    state.counters["MB_out_per_sub"] = double(bytes) / n / 1e6;
  }
}

}  // namespace

BENCHMARK(BM_StreamFanOutFLV)->Arg(0)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
