/*
 * Moves a subscriber along a track's frame ring and derives its output time line. The first
 * ReadFrame picks a start node by mode and fixes FirstTs, SkipTs and FirstSeq; later calls read
 * on, jump to a newer key frame or wait for one, as State says. Successful reads end in AfterRead,
 * which works out AbsTime from SkipTs. The position and state have no lock, so one coroutine at a
 * time may drive a reader.
 */
#include "engine/track/reader.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace engine::track {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using log::Int;
using log::Uint;

const util::Error ErrDiscard("discard");

AVRingReader::AVRingReader(std::shared_ptr<Media> track, log::Logger logger)
    : RingReader<AVFrame>(*track), Track(std::move(track)), owner_log_(std::move(logger)) {
  int count = Track->ReaderCount.fetch_add(1) + 1;
  // Counted in before any look at IDRing: the writer releases frames behind its newest key frame
  // only while it sees no reader (Media::ReleaseUnreachable).
  std::atomic_thread_fence(std::memory_order_seq_cst);
  Track->Logger.Debug("reader +1", {Int("count", count)});
}

AVRingReader::~AVRingReader() {
  // Leave the held frame before the count drops: once the writer sees no reader it may release
  // that frame's units.
  StopRead();
  int count = Track->ReaderCount.fetch_sub(1) - 1;
  Track->Logger.Debug("reader -1", {Int("count", count)});
}

log::Logger AVRingReader::Log() const { return owner_log_.With({log::Str("track", Track->GetName())}); }

asio::awaitable<void> AVRingReader::Sleep(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

uint32_t AVRingReader::GetPTS32() {
  // SkipTs is in nanoseconds, PTS in 90 kHz ticks: 20 ms is 20000000 * 90 / 1000000 = 1800 ticks.
  return uint32_t(Value().PTS - SkipTs.count() * 90 / 1000000);
}

uint32_t AVRingReader::GetDTS32() {
  return uint32_t(Value().DTS - SkipTs.count() * 90 / 1000000);
}

void AVRingReader::ResetAbsTime() {
  SkipTs = Value().Timestamp;
  AbsTime = 1;
}

void AVRingReader::AfterRead() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Value().Timestamp - SkipTs).count();
  // A frame lying exactly at SkipTs gets 1 instead of 0; 40 ms stays 40.
  AbsTime = ms == 0 ? 1 : uint32_t(ms);
  if (const AVFrame* newest = Track->LastValue()) Delay = newest->Sequence - Value().Sequence;
}

// ReadNext with the lag check: more than half a ring behind while a newer key frame exists, the
// reader jumps to that key frame.
asio::awaitable<util::Error> AVRingReader::readFrame() {
  if (auto err = co_await ReadNext()) co_return err;
  // Mode 2 lags on purpose, and the First state does its own jumping.
  if (mode == 2 || State != ReaderState::Normal) co_return util::Error();
  const AVFrame* newest = Track->LastValue();
  uint32_t behind = newest->Sequence - Value().Sequence;
  Media::Node* idr = Track->IDRing.load(std::memory_order_acquire);
  // With a ring of 256, a reader 128 frames behind reads on and one 129 behind jumps. The signed
  // difference stops it from going back to a key frame it has passed, even across a sequence wrap.
  if (behind > uint32_t(Track->Size.load() / 2) && idr && idr != Ring &&
      int32_t(idr->Value.Sequence - Value().Sequence) > 0) {
    Log().Warn("reader too slow", {Uint("lastSeq", newest->Sequence), Uint("seq", Value().Sequence)});
    // SkipTs stays as it was, so AbsTime leaps by the skipped span, unlike the jump in the First
    // state.
    co_return co_await Read(idr);
  }
  co_return util::Error();
}

asio::awaitable<util::Error> AVRingReader::ReadFrame(int m) {
  mode = m;
  switch (State) {
    case ReaderState::Init: {
      Log().Info("start read", {Int("mode", mode)});
      Media::Node* start = Track->IDRing.load(std::memory_order_acquire);
      Media::Node* idr = start;
      if (!start) {
        start = Track->Current();
        Log().Warn("no IDRring");
      }
      switch (mode) {
        case 0:
          State = idr ? ReaderState::First : ReaderState::Normal;
          break;
        case 1:
          State = ReaderState::Normal;
          break;
        case 2:
          if (Media::Node* history = Track->HistoryRing.load(std::memory_order_acquire)) {
            start = history;
            const AVFrame* newest = Track->LastValue();
            Log().Info("buffer mode", {log::Dur("time", newest->Timestamp - history->Value.Timestamp)});
          }
          State = ReaderState::Normal;
          break;
        default:
          start = Track->Current();
          // When the current node is itself the latest key frame there is nothing to wait for.
          State = start == idr ? ReaderState::Normal : ReaderState::WaitKey;
          break;
      }
      if (auto err = co_await StartRead(start)) co_return err;
      startTime = SteadyClock::now();
      // Zero means unset; a FirstTs given beforehand is kept.
      if (FirstTs == Duration(0)) FirstTs = Value().Timestamp;
      // With FirstTs 5 s and StartTs 2 s, SkipTs is 3 s, so a frame stamped 5 s plays at 2000 ms.
      SkipTs = FirstTs - StartTs;
      FirstSeq = Value().Sequence;
      Log().Info("first frame read", {log::Dur("firstTs", FirstTs), Uint("firstSeq", FirstSeq)});
      break;
    }
    case ReaderState::First: {
      Media::Node* idr = Track->IDRing.load(std::memory_order_acquire);
      // Still the key frame playback began with: play on at real-time pace until a newer one
      // appears.
      if (idr && idr->Value.Sequence == FirstSeq) {
        if (auto err = co_await readFrame()) co_return err;
        beforeJump = Value().Timestamp - FirstTs;
        // A frame 400 ms past FirstTs, read 100 ms after the start, waits 300 ms. A lead of 1 s or
        // more is not waited for, so a time stamp leap cannot stall the reader.
        Duration ahead = beforeJump - std::chrono::duration_cast<Duration>(SteadyClock::now() - startTime);
        if (ahead > Duration(0) && ahead < 1s) co_await Sleep(ahead);
      } else if (idr) {
        uint32_t from = Value().Sequence;
        if (auto err = co_await Read(idr)) co_return err;
        // Keeps the output continuous, 10 ms after the last frame played. With beforeJump 200 ms,
        // StartTs 0 and a key frame at 3000 ms, SkipTs is 2790 ms and AbsTime 210.
        SkipTs = Value().Timestamp - beforeJump - StartTs - 10ms;
        Log().Info("jump", {Uint("skipSeq", Value().Sequence - from), log::Dur("skipTs", SkipTs)});
        State = ReaderState::Normal;
      } else {
        if (auto err = co_await readFrame()) co_return err;
      }
      break;
    }
    case ReaderState::Normal: {
      if (auto err = co_await readFrame()) co_return err;
      if (mode == 1) {
        Duration ahead = (Value().Timestamp - FirstTs) - std::chrono::duration_cast<Duration>(SteadyClock::now() - startTime);
        if (ahead > Duration(0) && ahead < 1s) co_await Sleep(ahead);
      }
      break;
    }
    case ReaderState::WaitKey: {
      if (owner_log_.Enabled(log::Level::Debug)) {
        Log().Debug("wait key frame", {Uint("seq", Track->Current()->Value.Sequence)});
      }
      for (;;) {
        if (auto err = co_await readFrame()) co_return err;
        // Earlier frames are passed over within this one call. SkipTs is not moved, so the key
        // frame's AbsTime includes the time waited.
        if (Value().IFrame) break;
      }
      if (owner_log_.Enabled(log::Level::Debug)) Log().Debug("got key frame", {Uint("seq", Value().Sequence)});
      State = ReaderState::Normal;
      break;
    }
  }
  AfterRead();
  co_return util::Error();
}

}  // namespace engine::track
