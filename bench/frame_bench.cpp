// Frame completion: WriteAnnexB of a 40 kB H.264 access unit with the FLV and RTP views built
// (CompleteAVCC, CompleteRTP) and the ring stepped, next to a memcpy of the same 40 kB.
#include "bench_stream.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

constexpr size_t kAU = 40000;

void BM_WriteAnnexB40kWithViews(benchmark::State& state) {
  engine::util::PoolSize = 16;
  bench::Camera cam(kAU);
  for (int i = 0; i < 100; ++i) cam.Next(false);  // warm up: ring narrowed, pools filled
  for (auto _ : state) cam.Next(false);
  const auto* f = cam.video->LastValue();
  state.counters["rtp_packets"] = double(f->RTP.size());
  state.counters["avcc_bytes"] = double(f->AVCC.ByteLength);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kAU));
}
BENCHMARK(BM_WriteAnnexB40kWithViews);

void BM_Memcpy40k(benchmark::State& state) {
  std::vector<uint8_t> src(kAU, 0x5a), dst(kAU);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kAU);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kAU));
}
BENCHMARK(BM_Memcpy40k);

}  // namespace
