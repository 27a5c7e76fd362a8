/*
 * Drives a ring of frames through its writer, using a minimal frame type. The writer holds the
 * write lock of the current frame; Step() publishes that frame and moves on to the next, replacing
 * a next frame that a reader still holds. Reduce() and Glow() move nodes between the ring and a
 * pool of spares. Readers enter and leave frames through the frame lock, and wait on the notifier
 * while a frame is being written. The last test runs one writer thread against four reader
 * coroutines on a pool.
 */
#include "engine/util/frame_lock.h"
#include "engine/util/ring_writer.h"
#include "engine/util/task.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

// Everything in a namespace of its own: unity builds join the files of this directory.
namespace ring_writer_test_cases {

using namespace engine::util;

namespace {
struct TestFrame {
  uint32_t Sequence = 0;
  int value = 0;
  int resets = 0;
  FrameLock lock;
  bool StartWrite() { return lock.StartWrite(); }
  // Ending the write is what turns Writing() false, the condition the waiting readers below test.
  void Ready() { lock.EndWrite(); }
  void Reset() { ++resets; }
  uint32_t GetSequence() const { return Sequence; }
  void SetSequence(uint32_t s) { Sequence = s; }
  FrameLock& Lock() { return lock; }
};
using Writer = RingWriter<TestFrame>;

int Count(Writer::Node* r) { return r->Len(); }
}  // namespace

// Sequences start at 0, so after 1000 steps the last published frame is 999 and the open one 1000.
// That is more than three laps of 256; with no reader in the way no node is replaced.
TEST(RingWriterTest, FastPathKeepsSize) {
  Writer w;
  w.Init(256);
  EXPECT_TRUE(w.Current()->Value.lock.Writing());
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(w.Step());
  EXPECT_EQ(w.Size, 256);
  EXPECT_EQ(Count(w.Current()), 256);
  EXPECT_EQ(w.LastValue()->Sequence, 999u);
  EXPECT_EQ(w.Current()->Value.Sequence, 1000u);
  EXPECT_EQ(w.PoolCount(), 0);
}

TEST(RingWriterTest, BusyNextFrameLeavesTheRing) {
  Writer w;
  w.Init(4);
  for (int i = 0; i < 3; ++i) w.Step();  // current is the 4th node; next is the first frame
  // With four nodes and three steps the current sequence is 3, so the next node is the one that
  // carried sequence 0.
  auto* busy = w.Current()->Next();
  ASSERT_EQ(busy->Value.lock.TryEnter(), FrameLock::Enter::Ok);
  ASSERT_TRUE(w.Step());
  EXPECT_EQ(w.Size, 4);
  EXPECT_EQ(Count(w.Current()), 4);
  EXPECT_TRUE(busy->Value.lock.Discarded());
  // A node linked to itself is a ring of one, so nothing in the writer's ring is reachable from
  // it.
  EXPECT_EQ(busy->Next(), busy);  // out of the ring
  EXPECT_EQ(w.Current()->Value.Sequence, 4u);
  EXPECT_NE(w.Current(), busy);
  // Readers cannot enter it again; once its reader left, the node becomes a spare.
  EXPECT_EQ(busy->Value.lock.TryEnter(), FrameLock::Enter::Discarded);
  EXPECT_EQ(w.DiscardedCount(), 1u);
  busy->Value.lock.Leave();
  // Leave() alone does not recycle the node: it is a later Step() that moves it from the discarded
  // nodes to the pool and clears its discarded mark.
  w.Step();
  EXPECT_EQ(w.DiscardedCount(), 0u);
  EXPECT_EQ(w.PoolCount(), 1);
  EXPECT_FALSE(busy->Value.lock.Discarded());
}

// Reduce() takes nodes from just after the current one, the oldest frames, and Glow() puts them
// back there in the same order. The later sizes are 20 - 3 = 17, then 17 + 5 = 22 with three
// pooled and two new nodes, then 22 - 4 + 1 = 19 with three left over.
TEST(RingWriterTest, ReduceThenGlowReusesExactlyThoseNodes) {
  Writer w;
  w.Init(20);
  std::vector<Writer::Node*> oldest;
  for (auto* n = w.Current()->Next(); oldest.size() < 5; n = n->Next()) oldest.push_back(n);
  w.Reduce(5);
  EXPECT_EQ(w.Size, 15);
  EXPECT_EQ(w.PoolCount(), 5);
  EXPECT_EQ(Count(w.Current()), 15);
  auto* first = w.Glow(5);
  EXPECT_EQ(w.PoolCount(), 0);
  EXPECT_EQ(w.Size, 20);
  std::vector<Writer::Node*> back;
  for (auto* n = first; back.size() < 5; n = n->Next()) back.push_back(n);
  EXPECT_EQ(back, oldest);
  EXPECT_EQ(w.Current()->Next(), first);
  // Glow beyond the pool makes new nodes; Glow below it takes the first of the pool.
  w.Reduce(3);
  w.Glow(5);
  EXPECT_EQ(w.Size, 22);
  EXPECT_EQ(Count(w.Current()), 22);
  w.Reduce(4);
  w.Glow(1);
  EXPECT_EQ(w.PoolCount(), 3);
  EXPECT_EQ(Count(w.PoolHead()), 3);
}

TEST(RingWriterTest, ReduceCountsBusyFramesButKeepsThemOut) {
  Writer w;
  w.Init(10);
  // The second node after the current one lies inside the three that Reduce(3) takes, so the size
  // falls by three while only two nodes reach the pool.
  auto* busy = w.Current()->Move(2);
  busy->Value.lock.TryEnter();
  w.Reduce(3);
  EXPECT_EQ(w.Size, 7);
  EXPECT_EQ(w.PoolCount(), 2);
  EXPECT_EQ(Count(w.Current()), 7);
  EXPECT_TRUE(busy->Value.lock.Discarded());
}

// Dispose() has to end the open write as well, or a reader waiting for that frame would have no
// step left to wake it.
TEST(RingWriterTest, DisposeStopsStepsAndReleasesTheCurrentFrame) {
  Writer w;
  w.Init(3);
  w.Step();
  w.Dispose();
  EXPECT_FALSE(w.Step());
  EXPECT_FALSE(w.Current()->Value.lock.Writing());
  EXPECT_TRUE(w.Disposed());
}

TEST(RingWriterTest, ReaderWaitsForTheFrameBeingWritten) {
  asio::io_context io;
  Writer w;
  w.Init(8);
  auto* target = w.Current();
  bool entered = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        bool ok = co_await w.Notifier().WaitUntil([&] { return !target->Value.lock.Writing(); });
        entered = ok && target->Value.lock.TryEnter() == FrameLock::Enter::Ok;
        if (entered) target->Value.lock.Leave();
      },
      asio::detached);
  // Runs the coroutine up to its wait, so that the waiter is registered before Step() publishes
  // the frame.
  io.poll();
  EXPECT_FALSE(entered);
  EXPECT_EQ(w.Notifier().Waiting(), 1u);
  w.Step();
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(entered);
}

TEST(RingWriterTest, CancelledWaitEnds) {
  asio::io_context io;
  Writer w;
  w.Init(2);
  auto* target = w.Current();
  // -1 means the wait has not returned; a cancelled wait gives false, stored as 0.
  int result = -1;
  asio::cancellation_signal sig;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result = co_await w.Notifier().WaitUntil([&] { return !target->Value.lock.Writing(); });
      },
      asio::bind_cancellation_slot(sig.slot(), asio::detached));
  io.poll();
  sig.emit(asio::cancellation_type::terminal);
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(w.Notifier().Waiting(), 0u);
}

TEST(RingWriterTest, ConcurrentReadersNeverSeeTornOrSkippedFrames) {
  // One writer thread, readers on a pool: each reader follows Next() and checks sequences.
  Writer w;
  w.Init(16);
  Runtime rt(2);
  rt.Start();
  std::atomic<int> done{0}, bad{0}, finished{0};
  constexpr int kFrames = 20000;
  auto reader = [&]() -> asio::awaitable<void> {
    auto* node = w.Current();
    co_await w.Notifier().WaitUntil([&] { return !node->Value.lock.Writing(); });
    if (node->Value.lock.TryEnter() != FrameLock::Enter::Ok) {
      ++finished;
      co_return;
    }
    uint32_t seq = node->Value.Sequence;
    while (seq + 1 < kFrames) {
      // Next() is read while this reader still holds the node; after Leave() the writer is free to
      // take it again.
      auto* next = node->Next();
      node->Value.lock.Leave();
      FrameLock::Enter e;
      // The frame can change state between the wake-up and TryEnter(), so entering is tried again
      // after each wait.
      for (;;) {
        e = next->Value.lock.TryEnter();
        if (e != FrameLock::Enter::Writing) break;
        co_await w.Notifier().WaitUntil([&] { return !next->Value.lock.Writing(); });
      }
      if (e == FrameLock::Enter::Discarded) break;  // lost its place: a slow reader stops
      if (next->Value.Sequence != seq + 1) {
        next->Value.lock.Leave();
        break;  // a stale position is detected, never read as fresh
      }
      // The writer stores the sequence in value before publishing, so a difference means the frame
      // was read half written.
      if (next->Value.value != int(next->Value.Sequence)) ++bad;
      node = next;
      seq = node->Value.Sequence;
      ++done;
      // Frames that are ready need no wait, so posting now and then gives the other readers a turn
      // on the two pool threads.
      if (done % 64 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    if (node->Value.lock.Readers()) node->Value.lock.Leave();
    ++finished;
  };
  // The coroutines reach their captures through the reader closure, so it and the locals it refers
  // to must outlive all four runs.
  for (int i = 0; i < 4; ++i) asio::co_spawn(rt.io(), reader(), asio::detached);
  for (int i = 0; i < kFrames; ++i) {
    w.Current()->Value.value = int(w.Current()->Value.Sequence);
    w.Step();
  }
  // Releases frame 20000, which is open but will not be published by a step, so a reader waiting
  // on it can end.
  w.Dispose();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (finished < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  rt.Stop();
  EXPECT_EQ(finished, 4);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(w.Size, Count(w.Current()));
}

}  // namespace ring_writer_test_cases
