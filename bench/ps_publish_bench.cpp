// Demux + publish of one PS stream in-process (RTP packets → PSPublisher → H.264 and G.711
// tracks of a real stream), against memcpy of the same packet bytes in the same run. The stream is
// a 25 fps, 2 Mbit/s H.264 camera (libx264 parameter sets, synthetic slices, a key frame every 50
// frames) with 40 ms G.711 frames, one pack per frame, RTP payloads of 1400 bytes. Each iteration
// feeds one second of media.
//   make bench && build/bench/bench/ps_publish_bench
// Reported: publish/memcpy, the time ratio of the two on the same bytes (target: at most 3).
#include "bench_util.h"
#include "engine/engine.h"
#include "engine/stream.h"
#include "tools/media/ps_packer.h"
#include "plugins/ps/ps_config.h"
#include "plugins/ps/ps_publisher.h"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstring>

namespace {

namespace asio = boost::asio;
using bench::AppendNal;
using bench::kPPS;
using bench::kSPS;
using bench::Slice;
using ps_fixtures::Bytes;

constexpr int kSeconds = 300;
// The first seconds fill the ring and the pools: left out of the figures (steady state only).
constexpr int kWarmupSeconds = 10;
constexpr int kFps = 25;

// RTP packets per second of media.
std::vector<std::vector<Bytes>> MakeCamera() {
  std::vector<ps_fixtures::MediaFrame> frames;
  for (int i = 0; i < kSeconds * kFps; ++i) {
    const bool key = i % 50 == 0;
    const uint64_t t = 90000 + uint64_t(i) * 3600;
    Bytes au;
    AppendNal(au, Bytes{0x09, 0xf0});
    if (key) {
      AppendNal(au, kSPS);
      AppendNal(au, kPPS);
    }
    AppendNal(au, Slice(key ? 0x65 : 0x41, key ? 60000 : 9000, uint32_t(i) | 1));
    frames.push_back({true, std::move(au), t, t, key});
    frames.push_back({false, Bytes(320, 0xD5), t, t, false});
  }
  std::vector<std::vector<Bytes>> seconds(kSeconds);
  uint16_t seq = 1;
  const auto packs = ps_fixtures::PackStream(frames, {.audio_type = 0x90});
  for (size_t i = 0; i < packs.size(); ++i) {
    for (auto& p : ps_fixtures::SplitPack(packs[i], 1400)) {
      seconds[i / (2 * kFps)].push_back(ps_fixtures::RtpPacket(seq++, uint32_t(frames[i].dts), 1, p));
    }
  }
  return seconds;
}

void BM_PublishOverMemcpy(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  static const auto camera = MakeCamera();
  asio::io_context io;
  plugins::ps::PSConfig conf;
  conf.Publish = engine::EngineConfig().Publish;
  auto pub = std::make_shared<plugins::ps::PSPublisher>(conf);
  pub->Config = engine::EngineConfig().Publish;
  bool published = false;
  asio::co_spawn(io, [](std::shared_ptr<plugins::ps::PSPublisher> p, bool& ok) -> asio::awaitable<void> {
    ok = !co_await p->Publish("bench/ps");
  }(pub, published), asio::detached);
  io.run_for(std::chrono::seconds(1));
  io.restart();
  if (!published) {
    state.SkipWithError("publish failed");
    return;
  }
  size_t bytes = 0;
  for (const auto& p : camera[0]) bytes += p.size();
  Bytes dst(bytes * 2);
  Clock::duration copy{}, publish{};
  int second = 0;
  size_t fed = 0;
  for (auto _ : state) {
    const auto& packets = camera[size_t(second++ % kSeconds)];
    auto t0 = Clock::now();
    size_t off = 0;
    for (const auto& p : packets) {
      std::memcpy(dst.data() + off, p.data(), std::min(p.size(), dst.size() - off));
      off += p.size();
    }
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
    auto t1 = Clock::now();
    for (const auto& p : packets) (void)pub->PushPS(p);
    io.poll();
    auto t2 = Clock::now();
    if (second <= kWarmupSeconds) continue;
    copy += t1 - t0;
    publish += t2 - t1;
    fed += off;
  }
  state.SetBytesProcessed(int64_t(fed));
  state.counters["publish/memcpy"] = double(publish.count()) / double(copy.count());
  state.counters["publish_us_per_media_s"] = double(std::chrono::duration_cast<std::chrono::microseconds>(publish).count()) /
                                             double(state.iterations() - kWarmupSeconds);
  state.counters["video_frames"] = pub->VideoTrack ? double(pub->VideoTrack->Current()->Value.Sequence) : 0;
  pub->Stop();
  io.poll();
}

}  // namespace

// One pass over the media: time stamps keep rising.
BENCHMARK(BM_PublishOverMemcpy)->Iterations(kSeconds);
