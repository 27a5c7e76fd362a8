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

void RunTest(std::function<asio::awaitable<void>()> body, std::chrono::milliseconds deadline, int threads) {
  asio::io_context io;
  std::atomic<bool> done{false};
  std::exception_ptr err;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    err = e;
    done = true;
    io.stop();
  });
  asio::steady_timer timer(io, deadline);
  timer.async_wait([&](boost::system::error_code ec) {
    if (!ec) io.stop();
  });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  if (err) std::rethrow_exception(err);
  if (!done) ADD_FAILURE() << "test body did not end within " << deadline.count() << " ms";
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> WaitUntil(std::function<bool()> cond, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await Sleep(2ms);
  }
  co_return true;
}

FastTimings::FastTimings(std::chrono::milliseconds heartbeat) : saved_(Timings()), retry_(RetryInterval()) {
  Timings().HeartBeat = heartbeat;
  Timings().PublisherWait = 2s;
  RetryInterval() = 30ms;
}

FastTimings::~FastTimings() {
  Timings() = saved_;
  RetryInterval() = retry_;
}

std::vector<FlvTag> ParseFlv(const std::vector<uint8_t>& b) {
  std::vector<FlvTag> out;
  if (b.size() < 13 || b[0] != 'F' || b[1] != 'L' || b[2] != 'V') return out;
  size_t pos = (size_t(b[5]) << 24 | size_t(b[6]) << 16 | size_t(b[7]) << 8 | b[8]) + 4;
  while (pos + 11 <= b.size()) {
    size_t size = size_t(b[pos + 1]) << 16 | size_t(b[pos + 2]) << 8 | b[pos + 3];
    uint32_t ts = uint32_t(b[pos + 4]) << 16 | uint32_t(b[pos + 5]) << 8 | b[pos + 6] | uint32_t(b[pos + 7]) << 24;
    if (pos + 11 + size + 4 > b.size()) break;
    FlvTag t;
    t.type = b[pos];
    t.ts = ts;
    t.body.assign(b.begin() + long(pos + 11), b.begin() + long(pos + 11 + size));
    if (t.type == 8 || t.type == 9) out.push_back(std::move(t));
    pos += 11 + size + 4;
  }
  return out;
}

size_t ClipKeyIndex(size_t nth) {
  const auto& tags = Clip();
  for (size_t i = 0; i < tags.size(); ++i) {
    if (tags[i].IsKey() && nth-- == 0) return i;
  }
  return tags.size();
}

std::string TempPath(const std::string& name) {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "stream_test_XXXXXX").string();
    char* d = mkdtemp(tmpl.data());
    return std::string(d ? d : "/tmp");
  }();
  return dir + "/" + name;
}

std::string Shell(const std::string& cmd) { return testsupport::RunCommand(cmd).output; }

const std::vector<FlvTag>& Clip() {
  static const std::vector<FlvTag> tags = [] {
    std::string path = TempPath("clip.flv");
    std::string cmd =
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 "
        "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 -ac 2 "
        "-c:v libx264 -preset ultrafast -g 25 -bf 0 -pix_fmt yuv420p -c:a aac -b:a 64k -f flv " +
        path + " 2>&1";
    Shell(cmd);
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return ParseFlv(bytes);
  }();
  return tags;
}

util::BLL ToBLL(const std::vector<uint8_t>& bytes) {
  util::BLL b;
  b.Push(util::Buffer::CopyOf(std::span<const uint8_t>(bytes)));
  return b;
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
std::vector<uint8_t> Gather(std::span<const asio::const_buffer> bufs) {
  std::vector<uint8_t> out;
  for (auto& b : bufs) {
    auto* p = static_cast<const uint8_t*>(b.data());
    out.insert(out.end(), p, p + b.size());
  }
  return out;
}
}  // namespace

asio::awaitable<util::Error> TestSubscriber::Keep(Delivery d) {
  if (onDelivery) onDelivery(d);
  {
    std::lock_guard lk(mu_);
    deliveries_.push_back(std::move(d));
  }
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
  uint32_t ts = bytes.size() >= 8 ? (uint32_t(bytes[4]) << 16 | uint32_t(bytes[5]) << 8 | bytes[6] | uint32_t(bytes[7]) << 24) : 0;
  bool key = bytes.size() > 12 && bytes[0] == 9 && (bytes[11] >> 4) == 1;
  Delivery d{'F', ts, key, 0, false, std::move(bytes)};
  co_return co_await Keep(std::move(d));
}

asio::awaitable<util::Error> TestSubscriber::OnParamaterSets(const common::ParamaterSets& s) {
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

void WriteTags(Publisher& pub, size_t from, size_t to, int64_t tsShift) {
  const auto& tags = Clip();
  for (size_t i = from; i < to && i < tags.size(); ++i) {
    const auto& t = tags[i];
    uint32_t ts = uint32_t(int64_t(t.ts) + tsShift);
    if (t.type == 9) {
      pub.WriteAVCCVideo(ts, ToBLL(t.body));
    } else {
      pub.WriteAVCCAudio(ts, ToBLL(t.body));
    }
  }
}

}  // namespace streamtest
