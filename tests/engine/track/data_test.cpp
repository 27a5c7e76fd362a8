/*
 * Checks how a data track's ring is written, read and emptied. Push fills the current slot and
 * moves on, while Play hands frames to a callback from the oldest one and waits when it has caught
 * up, until the callback returns an error. In a ring of ten, nine slots are readable and the tenth
 * belongs to the writer.
 */
#include "engine/track/data.h"
#include "engine/util/task.h"
#include "fake.h"
#include "support/engine_log_capture.h"
#include "support/pool_size_guard.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

// Everything in a namespace of its own: unity builds join the files of this directory.
namespace data_test_cases {

using namespace engine;
using namespace engine::track;
namespace asio = boost::asio;

namespace {
// d is not owned. That holds because Play cannot finish before this push delivers the fourth
// frame.
asio::awaitable<void> PushLater(Data<std::string>* d, std::string v) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // after the reader parks
  d->Push(std::move(v));
}
}  // namespace

TEST(DataTrackTest, PlayFromTheOldestFrameUntilTheCallbackStops) {
  testsupport::EngineLogCapture logs;
  auto d = NewDataTrack("voice");
  EXPECT_EQ(d->GetRBSize(), 10);
  auto stream = std::make_shared<fake::Stream>();
  d->Attach(stream);
  EXPECT_EQ(stream->added.size(), 1u);
  EXPECT_EQ(logs.Count("data track attached"), 1);
  for (int i = 0; i < 3; ++i) d->Push("m" + std::to_string(i));
  std::vector<std::string> got;
  util::Error stop("enough");
  auto err = util::RunSync([&]() -> asio::awaitable<util::Error> {
    auto ctx = util::Context::Background().Child();
    asio::co_spawn(co_await asio::this_coro::executor, PushLater(d.get(), "m3"), asio::detached);
    co_return co_await d->Play(ctx, [&](common::DataFrame<std::string>& f) -> util::Error {
      got.push_back(f.Data);
      return got.size() == 4 ? stop : util::Error();
    });
  }());
  EXPECT_TRUE(err.Is(stop));
  EXPECT_EQ(got, (std::vector<std::string>{"m0", "m1", "m2", "m3"}));
  EXPECT_EQ(d->GetReaderCount(), 0);
  // With 25 pushes, the nine readable frames are x16 to x24.
  for (int i = 0; i < 25; ++i) d->Push("x" + std::to_string(i));
  // After a full turn the oldest frame is the one after the writer.
  got.clear();
  util::RunSync([&]() -> asio::awaitable<util::Error> {
    co_return co_await d->Play(util::Context::Background().Child(), [&](common::DataFrame<std::string>& f) -> util::Error {
      got.push_back(f.Data);
      // Stops at the ninth frame because nobody pushes any more; Play would wait forever for a
      // tenth.
      return got.size() == 9 ? stop : util::Error();
    });
  }());
  EXPECT_EQ(got.front(), "x16");
  EXPECT_EQ(got.back(), "x24");
}

TEST(DataTrackTest, RecycleDataReleasesPayloadsAsTheRingTurns) {
  testsupport::PoolSizeGuard pool_size(16);
  util::BytesPool pool;
  auto d = std::make_shared<RecycleData>("ps", true);
  for (int i = 0; i < 25; ++i) {
    auto b = pool.Get(1000);
    d->Push(std::move(b));
  }
  // Nine frames hold their buffer; the one being written was released at once.
  EXPECT_TRUE(d->Current()->Value.Data.Empty());
  int held = 0;
  // Do visits the whole ring, and each slot with a payload adds one.
  d->Current()->Do([&](common::DataFrame<util::Buffer>& f) { held += !f.Data.Empty(); });
  EXPECT_EQ(held, 9);
  EXPECT_GE(pool.Kept(10), 1u);
}

}  // namespace data_test_cases
