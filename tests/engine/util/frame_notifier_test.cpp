#include "engine/util/frame_notifier.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <vector>

namespace frame_notifier_test {

namespace asio = boost::asio;
using engine::util::FrameNotifier;

enum Outcome { Pending, Cancelled, Woken };

struct Waiters {
  asio::io_context io;
  FrameNotifier n;
  bool ready = false;
  std::vector<asio::cancellation_signal> sigs;
  std::vector<Outcome> got;

  explicit Waiters(int count) : sigs(size_t(count)), got(size_t(count), Pending) {
    auto pred = [this] { return ready; };
    for (size_t i = 0; i < sigs.size(); ++i) {
      n.AsyncWait(pred, asio::bind_cancellation_slot(
                            sigs[i].slot(), asio::bind_executor(io, [this, i](boost::system::error_code ec) {
                              got[i] = ec ? Cancelled : Woken;
                            })));
    }
  }
};

// Many readers give up on the same frame at once, in an order unlike the one they came in; the
// others still wake at the next Notify, and a late cancellation finds nothing to free.
TEST(FrameNotifierTest, CancelledWaitersLeaveAndTheRestWakeAtNotify) {
  constexpr int kCount = 64;
  Waiters w(kCount);
  EXPECT_EQ(w.n.Waiting(), uint32_t(kCount));
  int cancelled = 0;
  for (int i = kCount - 1; i >= 0; i -= 3, ++cancelled) w.sigs[size_t(i)].emit(asio::cancellation_type::terminal);
  w.io.poll();
  EXPECT_EQ(w.n.Waiting(), uint32_t(kCount - cancelled));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(w.got[size_t(i)], (kCount - 1 - i) % 3 == 0 ? Cancelled : Pending) << i;

  w.ready = true;
  w.n.Notify();
  w.io.restart();  // the first poll ran out of work
  w.io.poll();
  EXPECT_EQ(w.n.Waiting(), 0u);
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(w.got[size_t(i)], (kCount - 1 - i) % 3 == 0 ? Cancelled : Woken) << i;

  // Cancelling after the fact (the reader's playback ends later) changes nothing.
  for (auto& s : w.sigs) s.emit(asio::cancellation_type::terminal);
  w.io.restart();
  w.io.poll();
  for (int i = 0; i < kCount; ++i) EXPECT_NE(w.got[size_t(i)], Pending) << i;
}

// A wait whose condition already holds completes without a Notify and leaves no waiter behind.
TEST(FrameNotifierTest, ConditionAlreadyTrueCompletesAtOnce) {
  asio::io_context io;
  FrameNotifier n;
  auto yes = [] { return true; };
  bool done = false;
  n.AsyncWait(yes, asio::bind_executor(io, [&](boost::system::error_code ec) { done = !ec; }));
  io.poll();
  EXPECT_TRUE(done);
  EXPECT_EQ(n.Waiting(), 0u);
}

}  // namespace frame_notifier_test
