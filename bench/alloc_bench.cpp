// Heap allocations per frame of a steady 25 fps camera (H.264 with in-band parameter sets every
// 25 frames, AAC) after warm-up, with one reader following. The global allocator is replaced
// to count. Run: build/bench/bench/alloc_bench
#include "bench_stream.h"
#include "engine/track/reader.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {
std::atomic<uint64_t> g_allocs{0};
}

void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {
double Measure(int pool_size, size_t au_bytes, int frames) {
  engine::util::PoolSize = pool_size;
  bench::Camera cam(au_bytes);
  engine::track::RingReader<engine::common::AVFrame> reader(*cam.video);
  auto follow = [&] {
    if (!reader.Ring) {
      reader.Ring = cam.video->IDRing.load();
      if (!reader.Ring) return;
    }
    while (true) {
      auto f = reader.TryRead();
      if (!f.ok() || !*f) break;
    }
  };
  // Warm up (2 minutes of video): the ring narrows to its group of pictures (5 frames per key
  // frame), the pools fill, and every frame of the ring has once held a key frame (its packet
  // and unit lists reach their largest size).
  for (int i = 0; i < 3000; ++i) {
    cam.Next();
    follow();
  }
  uint64_t before = g_allocs.load();
  for (int i = 0; i < frames; ++i) {
    cam.Next();
    follow();
  }
  return double(g_allocs.load() - before) / frames;
}
}  // namespace

int main() {
  const int frames = 2500;  // 100 s of video
  std::printf("heap allocations per video frame (with its audio), after warm-up, over %d frames:\n", frames);
  for (size_t au : {10000u, 40000u}) {
    std::printf("  %5zu B access units, PoolSize 16 (the default before the engine sets it): %.3f\n", au, Measure(16, au, frames));
    std::printf("  %5zu B access units, PoolSize 0  (pooling off, the engine setting's default): %.3f\n", au, Measure(0, au, frames));
  }
  return 0;
}
