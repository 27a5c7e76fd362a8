// Frame completion: WriteAnnexB of a 40 kB H.264 access unit with the FLV and RTP views built
// (CompleteAVCC, CompleteRTP) and the ring stepped, next to a memcpy of the same 40 kB.
#include "bench_stream.h"
#include "engine/common/frame.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

constexpr size_t kAU = 40000;

// Arg: distinct access units cycled through (1: hot in cache; 128: 5 MB, arriving cold).
void BM_WriteAnnexB40kWithViews(benchmark::State& state) {
  engine::util::PoolSize = 16;
  bench::Camera cam(kAU, size_t(state.range(0)));
  for (int i = 0; i < 100; ++i) cam.Next(false);  // warm up: ring narrowed, pools filled
  for (auto _ : state) cam.Next(false);
  const auto* f = cam.video->LastValue();
  state.counters["rtp_packets"] = double(f->RTP.size());
  state.counters["avcc_bytes"] = double(f->AVCC.ByteLength);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kAU));
}
BENCHMARK(BM_WriteAnnexB40kWithViews)->Arg(1)->Arg(128);

// Arg as above: the same 40 kB, or 128 different sources and destinations.
void BM_Memcpy40k(benchmark::State& state) {
  size_t n = size_t(state.range(0));
  std::vector<std::vector<uint8_t>> src(n, std::vector<uint8_t>(kAU, 0x5a)), dst(n, std::vector<uint8_t>(kAU));
  size_t i = 0;
  for (auto _ : state) {
    std::memcpy(dst[i].data(), src[i].data(), kAU);
    benchmark::DoNotOptimize(dst[i].data());
    benchmark::ClobberMemory();
    if (++i == n) i = 0;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kAU));
}
BENCHMARK(BM_Memcpy40k)->Arg(1)->Arg(128);

}  // namespace

namespace {
// The start code search alone over the same 40 kB (the part of WriteAnnexB that reads every byte).
void BM_FindStartCode40k(benchmark::State& state) {
  std::vector<uint8_t> au(kAU);
  uint32_t x = 2463534242u;
  for (auto& b : au) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = uint8_t(x) | 0x10;  // no zero bytes: the search runs to the end
  }
  for (auto _ : state) {
    size_t len;
    benchmark::DoNotOptimize(engine::common::FindStartCode(au, 0, len));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kAU));
}
BENCHMARK(BM_FindStartCode40k);
}  // namespace
