#include "stream_test_util.h"

#include "engine/log/log.h"
#include "engine/pull_push.h"
#include "support/command.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace streamtest {

using namespace engine;

std::string Shell(const std::string& cmd) { return testsupport::RunCommand(cmd).output; }

// The callback runs last, so it can put a speed limit back. An empty one is skipped because
// calling an empty std::function throws.
std::shared_ptr<TestPublisher> NewPublisher(const std::function<void(config::Publish&)>& f) {
  auto p = std::make_shared<TestPublisher>();
  p->Config = EngineConfig().Publish;
  p->Config->SpeedLimit = std::chrono::nanoseconds(0);
  if (f) f(*p->Config);
  return p;
}

// AddTrackAwait yields an error that tests true on refusal. Video goes first, and if it is refused
// the audio track is not tried.
asio::awaitable<bool> AddFakeTracks(std::shared_ptr<Stream> s, std::string videoName) {
  auto v = std::make_shared<FakeMedia>(common::TrackKind::Video, std::move(videoName));
  auto a = std::make_shared<FakeMedia>(common::TrackKind::Audio, "aac");
  if (co_await s->AddTrackAwait(v)) co_return false;
  co_return !co_await s->AddTrackAwait(a);
}

FakeMedia::FakeMedia(common::TrackKind kind, std::string name) : kind_(kind) {
  Name = std::move(name);
  Init(16);
}

void EventLog::Add(const Event& e) {
  std::lock_guard lk(mu_);
  names_.push_back(e.String());
}

std::vector<std::string> EventLog::Names() const {
  std::lock_guard lk(mu_);
  return names_;
}

size_t EventLog::Count(const std::string& name) const {
  std::lock_guard lk(mu_);
  return size_t(std::count(names_.begin(), names_.end(), name));
}

namespace {
// Joins the scattered buffers in order into owned bytes, so a stored delivery does not depend on
// the frame's memory.
std::vector<uint8_t> Gather(std::span<const asio::const_buffer> bufs) {
  std::vector<uint8_t> out;
  for (auto& b : bufs) {
    auto* p = static_cast<const uint8_t*>(b.data());
    out.insert(out.end(), p, p + b.size());
  }
  return out;
}
}  // namespace

// The hook runs before the delivery is stored and without the lock, so it may call Count or
// Deliveries without deadlock but will not find the current delivery there.
asio::awaitable<util::Error> TestSubscriber::Keep(Delivery d) {
  if (onDelivery) onDelivery(d);
  {
    // The inner block releases the lock before the wait below; held across it, the lock would
    // block every test that reads the deliveries.
    std::lock_guard lk(mu_);
    deliveries_.push_back(std::move(d));
  }
  // Raised after storing and before the hold, so a test that sees n here finds at least n
  // deliveries, even with the reader stalled.
  ++delivered;
  while (hold.load()) co_await Sleep(1ms);
  co_return util::Error();
}

asio::awaitable<util::Error> TestSubscriber::OnVideoFrame(const VideoFrame& f) {
  auto bufs = f.GetAnnexB();
  Delivery d{'v', f.AbsTime, f.Frame.IFrame, f.Frame.Sequence, false, Gather(bufs)};
  co_return co_await Keep(std::move(d));
}

asio::awaitable<util::Error> TestSubscriber::OnAudioFrame(const AudioFrame& f) {
  auto bufs = f.GetADTS();
  Delivery d{'a', f.AbsTime, false, f.Frame.Sequence, false, Gather(bufs)};
  co_return co_await Keep(std::move(d));
}

asio::awaitable<util::Error> TestSubscriber::OnVideoRTP(const VideoRTP& p) {
  Delivery d{'V', p.Packet.Timestamp, false, p.Packet.SequenceNumber, p.Packet.Marker, Gather(p.Raw)};
  co_return co_await Keep(std::move(d));
}

asio::awaitable<util::Error> TestSubscriber::OnAudioRTP(const AudioRTP& p) {
  Delivery d{'A', p.Packet.Timestamp, false, p.Packet.SequenceNumber, p.Packet.Marker, Gather(p.Raw)};
  co_return co_await Keep(std::move(d));
}

asio::awaitable<util::Error> TestSubscriber::OnFLV(const FLVFrame& f) {
  auto bytes = Gather(f.Buffers);
  // An FLV tag keeps the low 24 bits of its time stamp in bytes 4 to 6 and the top 8 bits in byte
  // 7: 00 03 E8 01 gives 16777216 + 1000 = 16778216. Input too short for these bytes gives 0.
  uint32_t ts = bytes.size() >= 8 ? (uint32_t(bytes[4]) << 16 | uint32_t(bytes[5]) << 8 | bytes[6] | uint32_t(bytes[7]) << 24) : 0;
  // Type 9 is video, and byte 11 is the first after the tag header. Its upper half is the frame
  // type: 0x17 is a key frame, 0x27 is not.
  bool key = bytes.size() > 12 && bytes[0] == 9 && (bytes[11] >> 4) == 1;
  Delivery d{'F', ts, key, 0, false, std::move(bytes)};
  co_return co_await Keep(std::move(d));
}

asio::awaitable<util::Error> TestSubscriber::OnParamaterSets(const common::ParamaterSets& s) {
  // The seq field holds the number of parameter sets here, and their bytes are not kept.
  Delivery d{'p', 0, false, uint32_t(s.Sets.size()), false, {}};
  co_return co_await Keep(std::move(d));
}

asio::awaitable<util::Error> TestSubscriber::OnVideoDeConf(const VideoDeConf& c) {
  Delivery d{'c', 0, false, 0, false, {c.Bytes.begin(), c.Bytes.end()}};
  co_return co_await Keep(std::move(d));
}

asio::awaitable<util::Error> TestSubscriber::OnAudioDeConf(const AudioDeConf& c) {
  Delivery d{'d', 0, false, 0, false, {c.Bytes.begin(), c.Bytes.end()}};
  co_return co_await Keep(std::move(d));
}

std::vector<TestSubscriber::Delivery> TestSubscriber::Deliveries() const {
  std::lock_guard lk(mu_);
  return deliveries_;
}

size_t TestSubscriber::Count(char kind) const {
  std::lock_guard lk(mu_);
  return size_t(std::count_if(deliveries_.begin(), deliveries_.end(), [&](auto& d) { return d.kind == kind; }));
}

// A range reaching past the clip stops at its last tag.
void WriteTags(Publisher& pub, size_t from, size_t to, int64_t tsShift) {
  const auto& tags = Clip();
  for (size_t i = from; i < to && i < tags.size(); ++i) {
    const auto& t = tags[i];
    // The shift is added in 64 bits so that it may be negative; a sum below zero wraps, so 40
    // shifted by -100 becomes 4294967236.
    uint32_t ts = uint32_t(int64_t(t.ts) + tsShift);
    if (t.type == 9) {
      pub.WriteAVCCVideo(ts, ToBLL(t.body));
    } else {
      pub.WriteAVCCAudio(ts, ToBLL(t.body));
    }
  }
}

}  // namespace streamtest
