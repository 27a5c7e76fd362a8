// Program stream demuxing against memcpy of the same bytes, in one run. The stream is what a 1080p
// camera at about 2 Mbit/s sends: 25 fps, a 80 KB key frame every 50 frames, 8 KB frames between,
// G.711 audio in 40 ms frames, one pack per frame, RTP payloads of 1400 bytes.
//   make bench && build/bench/bench/ps_demux_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>

#include "tools/media/ps_packer.h"
#include "plugins/ps/mpegps/dec_ps_package.h"

using namespace ps_fixtures;
using plugins::ps::mpegps::DecPSPackage;

namespace {
struct Stream {
  std::vector<Bytes> payloads;
  size_t bytes = 0;
  size_t frames = 0;
};

// Ten seconds; max_pes_body decides how many PES packets carry one frame.
Stream MakeStream(size_t max_pes_body) {
  std::mt19937 rng(1);
  auto random_frame = [&](size_t n, uint8_t nal) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    b[0] = 0, b[1] = 0, b[2] = 0, b[3] = 1, b[4] = nal;
    return b;
  };
  std::vector<MediaFrame> frames;
  for (int i = 0; i < 250; ++i) {
    const bool key = i % 50 == 0;
    const uint64_t t = 90000 + i * 3600;
    frames.push_back({true, random_frame(key ? 80000 : 8000 + rng() % 2000, key ? 0x65 : 0x41), t, t, key});
    const uint64_t a = 90000 + i * 3600;
    frames.push_back({false, random_frame(320, 0xD5), a, a, false});
  }
  Stream s;
  for (const auto& pack : PackStream(frames, {.audio_type = 0x90, .max_pes_body = max_pes_body})) {
    for (auto& p : SplitPack(pack, 1400)) {
      s.bytes += p.size();
      s.payloads.push_back(std::move(p));
    }
  }
  s.payloads.push_back(PackHeader(0));
  s.frames = frames.size();
  return s;
}

const Stream& Realistic(int64_t arg) {
  static const Stream big = MakeStream(60000), small = MakeStream(4000);
  return arg == 0 ? big : small;
}

struct Counter : plugins::ps::mpegps::EsHandler {
  size_t frames = 0, bytes = 0;
  void ReceiveAudio(uint8_t, std::span<const uint8_t> f, uint32_t, uint32_t) override {
    ++frames;
    bytes += f.size();
  }
  void ReceivePSM(std::span<const uint8_t>, bool, bool) override {}
  void ReceiveVideo(uint8_t, std::span<const uint8_t> f, uint32_t, uint32_t) override {
    ++frames;
    bytes += f.size();
  }
};

// Baseline: the payloads copied one by one into one buffer of the stream's size.
void BM_MemcpyPayloads(benchmark::State& state) {
  const Stream& s = Realistic(state.range(0));
  Bytes dst(s.bytes + 64);
  for (auto _ : state) {
    size_t off = 0;
    for (const auto& p : s.payloads) {
      std::memcpy(dst.data() + off, p.data(), std::min(p.size(), dst.size() - off));
      off += p.size();
    }
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
}

void BM_Demux(benchmark::State& state) {
  const Stream& s = Realistic(state.range(0));
  Counter counter;
  DecPSPackage demux;
  demux.SetEsHandler(&counter);
  for (auto _ : state) {
    for (const auto& p : s.payloads) demux.Feed(p);
    benchmark::DoNotOptimize(counter.bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(counter.frames), benchmark::Counter::kIsRate);
}

// Both in every iteration, on the same bytes: the ratio is the demuxer's cost in memcpys.
void BM_DemuxOverMemcpy(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const Stream& s = Realistic(state.range(0));
  Bytes dst(s.bytes + 64);
  Counter counter;
  DecPSPackage demux;
  demux.SetEsHandler(&counter);
  Clock::duration copy{}, parse{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    size_t off = 0;
    for (const auto& p : s.payloads) {
      std::memcpy(dst.data() + off, p.data(), std::min(p.size(), dst.size() - off));
      off += p.size();
    }
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
    auto t1 = Clock::now();
    for (const auto& p : s.payloads) demux.Feed(p);
    benchmark::DoNotOptimize(counter.bytes);
    auto t2 = Clock::now();
    copy += t1 - t0;
    parse += t2 - t1;
  }
  state.counters["demux/memcpy"] = static_cast<double>(parse.count()) / static_cast<double>(copy.count());
}
}  // namespace

// Argument: 0 = frames in PES packets of up to 60000 bytes, 1 = up to 4000 bytes.
BENCHMARK(BM_MemcpyPayloads)->Arg(0)->Arg(1);
BENCHMARK(BM_Demux)->Arg(0)->Arg(1);
BENCHMARK(BM_DemuxOverMemcpy)->Arg(0)->Arg(1);
