// Ring fan-out: one writer, N reader coroutines following it on one io_context thread.
//   LockStep: the writer writes one frame, then every reader (parked on that frame) reads it:
//             the live case, each reader woken once per frame.
//   Batch:    the writer writes 32 frames, then the readers catch up without waiting.
//   StepOnly: the cost of Step alone while N readers are parked on the next frame.
// per_reader_frame is the time per frame per reader.
#include "engine/common/frame.h"
#include "engine/track/reader.h"
#include "engine/util/ring_writer.h"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>

namespace {

namespace asio = boost::asio;
using Frame = engine::common::AVFrame;
using Writer = engine::util::RingWriter<Frame>;
using Reader = engine::track::RingReader<Frame>;

// A reader task: follows the ring from start until told to stop; counts frames read.
asio::awaitable<void> Follow(Writer* w, Writer::Node* start, const bool* stop, uint64_t* read) {
  Reader r(*w);
  if (co_await r.StartRead(start)) co_return;
  ++*read;
  while (!*stop) {
    if (co_await r.ReadNext()) co_return;
    ++*read;
  }
}

struct FanOut {
  asio::io_context io;
  Writer w;
  bool stop = false;
  std::vector<uint64_t> read;
  explicit FanOut(int readers) : read(size_t(readers)) {
    w.Init(256);
    auto* start = w.Current();
    for (int i = 0; i < readers; ++i) asio::co_spawn(io, Follow(&w, start, &stop, &read[size_t(i)]), asio::detached);
    io.poll();  // every reader parks on the first frame
  }
  ~FanOut() {
    stop = true;
    w.Step();
    w.Dispose();
    io.poll();
  }
};

void BM_RingFanOutLockStep(benchmark::State& state) {
  FanOut f(int(state.range(0)));
  for (auto _ : state) {
    f.w.Step();
    f.io.poll();
  }
  uint64_t total = 0;
  for (auto n : f.read) total += n;
  state.counters["per_reader_frame"] =
      benchmark::Counter(double(state.iterations()) * double(state.range(0)), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["frames_read"] = double(total);
}
BENCHMARK(BM_RingFanOutLockStep)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

void BM_RingFanOutBatch(benchmark::State& state) {
  FanOut f(int(state.range(0)));
  for (auto _ : state) {
    for (int i = 0; i < 32; ++i) f.w.Step();
    f.io.poll();
  }
  state.counters["per_reader_frame"] = benchmark::Counter(double(state.iterations()) * 32 * double(state.range(0)),
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RingFanOutBatch)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

void BM_RingStepWithParkedReaders(benchmark::State& state) {
  FanOut f(int(state.range(0)));
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    f.w.Step();
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    f.io.poll();  // readers catch up and park again (not timed)
  }
}
// A fixed count: only Step is timed, so the untimed catch-up would otherwise run for ages.
BENCHMARK(BM_RingStepWithParkedReaders)->Arg(0)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->Iterations(5000);

}  // namespace
