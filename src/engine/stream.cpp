/*
 * Implements the side of a stream that other tasks call: requests travel through actionChan to the
 * stream task, and shared state is copied out under mu_. Post does not wait for room, Receive
 * does, and the track calls add a promise that brings back the outcome. The registry follows,
 * where findOrCreateStream makes a stream under one global lock and starts it once registered.
 */
#include "engine/stream.h"

#include "engine/engine.h"
#include "engine/publisher.h"
#include "engine/stream_errors.h"
#include "engine/stream_path.h"
#include "engine/subscriber.h"
#include "engine/util/task.h"

#include <algorithm>

namespace engine {

StreamTimings& Timings() {
  static StreamTimings t;
  return t;
}

namespace {
std::atomic<uint32_t> g_stream_id{0};
std::mutex g_create_mu;

std::string AppNameOf(const std::string& path) {
  auto p = SplitStreamPath(path);
  return p ? p->AppName : std::string();
}
std::string StreamNameOf(const std::string& path) {
  auto p = SplitStreamPath(path);
  return p ? p->StreamName : std::string();
}
}  // namespace

// Members are built in declaration order: AppName and StreamName read Path, into which path has
// been moved, and the channel and both timers need strand_, so none may be declared ahead of its
// source.
Stream::Stream(uint32_t id, std::string path, const asio::any_io_executor& ex)
    : ID(id),
      Path(std::move(path)),
      AppName(AppNameOf(Path)),
      StreamName(StreamNameOf(Path)),
      StartTime(std::chrono::system_clock::now()),
      pubLocker(ex),
      start_steady_(std::chrono::steady_clock::now()),
      strand_(asio::make_strand(ex)),
      actionChan(strand_, 10),
      timeout(strand_),
      pulse_(strand_) {}

Stream::~Stream() = default;

bool Stream::IsShutdown() const {
  std::lock_guard lk(mu_);
  if (history_.empty()) return false;
  // With a single entry only Close counts; a timeout does not, whatever state it came from.
  if (history_.size() == 1) return history_.front().Action == StreamAction::Close;
  const auto& last = history_.back();
  if (last.Action == StreamAction::Close) return true;
  // A timeout means giving up only if it struck in WaitClose; from another state the stream is not
  // shut down.
  return last.Action == StreamAction::Timeout && last.From == StreamState::WaitClose;
}

std::vector<StreamHistoryEntry> Stream::SEHistory() const {
  std::lock_guard lk(mu_);
  return history_;
}

StreamTimeoutConfig Stream::TimeoutConfig() const {
  std::lock_guard lk(mu_);
  return timeouts_;
}

std::shared_ptr<Publisher> Stream::GetPublisher() const {
  std::lock_guard lk(mu_);
  // The returned pointer keeps the publisher alive for the caller even if the stream drops it
  // right after the unlock.
  return publisher_;
}

std::string Stream::GetType() const {
  auto p = GetPublisher();
  return p ? p->Type : std::string();
}

std::optional<config::Publish> Stream::GetPublisherConfig() const {
  auto p = GetPublisher();
  if (!p) {
    Logger.Error("GetPublisherConfig: Publisher is nil");
    return std::nullopt;
  }
  return p->GetConfig();
}

asio::awaitable<bool> Stream::Receive(StreamRequest r) {
  if (IsClosed()) co_return false;
  co_return co_await actionChan.Send(std::move(r));
}

namespace {
asio::awaitable<void> SendLater(std::shared_ptr<Stream> s, StreamRequest r) { co_await s->Receive(std::move(r)); }
}  // namespace

bool Stream::Post(StreamRequest r) {
  if (IsClosed() || actionChan.IsClosed()) return false;
  // Passed without a move, because a full channel still needs r below.
  if (actionChan.TrySend(r)) return true;
  if (actionChan.IsClosed()) return false;
  // The task holds a reference to the stream while it waits for room. Its result is ignored, so
  // true means accepted, not handled.
  util::SpawnDetached(strand_, SendLater(shared_from_this(), std::move(r)), "stream send");
  return true;
}

void Stream::Close() {
  if (!IsClosed()) Post(StreamAction::Close);
}

namespace {
asio::awaitable<void> AwaitTrack(std::shared_ptr<Stream> s, TrackPromise p, std::function<void(util::Error)> done) {
  // Stands when the request could not be sent, since the promise is then not awaited.
  util::Error err = ErrStreamIsClosed;
  const bool sent = co_await s->Receive(p);
  if (sent) err = co_await p.Await();
  if (done) done(err);
}
}  // namespace

void Stream::AddTrack(std::shared_ptr<common::Track> track, std::function<void(util::Error)> done) {
  if (IsClosed()) {
    // On a closed stream done runs inside this call; otherwise it runs later, from the spawned
    // task.
    if (done) done(ErrStreamIsClosed);
    return;
  }
  util::SpawnDetached(strand_, AwaitTrack(shared_from_this(), TrackPromise(std::move(track)), std::move(done)),
                      "add track");
}

asio::awaitable<util::Error> Stream::AddTrackAwait(std::shared_ptr<common::Track> track) {
  if (IsClosed()) co_return ErrStreamIsClosed;
  TrackPromise p(std::move(track));
  const bool sent = co_await Receive(p);
  if (!sent) co_return ErrStreamIsClosed;
  co_return co_await p.Await();
}

void Stream::RemoveTrack(std::shared_ptr<common::Track> track) {
  if (!IsClosed()) Post(TrackRemoved{std::move(track)});
}

StreamSummay Stream::Summary() const {
  StreamSummay s;
  s.Path = Path;
  s.State = State();
  s.Subscribers = Subscribers.Len();
  s.Tracks = Tracks.Names();
  s.StartTime = StartTime;
  s.Type = GetType();
  s.BPS = Tracks.BPS();
  return s;
}

std::shared_ptr<Stream> Streams::Get(const std::string& path) const { return map_.Get(path).value_or(nullptr); }

// LoadOrStore reports whether the path was already taken, so the negation is true only for a newly
// stored stream.
bool Streams::Add(const std::string& path, std::shared_ptr<Stream> s) { return !map_.LoadOrStore(path, s).second; }

std::shared_ptr<Stream> Streams::Delete(const std::string& path) { return map_.Delete(path).value_or(nullptr); }

void Streams::Range(const std::function<void(const std::string&, const std::shared_ptr<Stream>&)>& fn) const {
  // Walks a snapshot, so fn may still be handed a stream that has left the registry meanwhile.
  for (auto& [k, v] : map_.Snapshot()) fn(k, v);
}

void Streams::RangeSorted(const std::function<void(const std::string&, const std::shared_ptr<Stream>&)>& fn,
                          const Less& order) const {
  auto snap = map_.Snapshot();
  std::sort(snap.begin(), snap.end(), order);
  for (auto& [k, v] : snap) fn(k, v);
}

std::vector<std::shared_ptr<Stream>> Streams::ToList() const {
  std::vector<std::shared_ptr<Stream>> out;
  for (auto& [k, v] : map_.Snapshot()) out.push_back(v);
  return out;
}

Streams& AllStreams() {
  static Streams s;
  return s;
}

struct StreamCreator {
  static std::shared_ptr<Stream> Make(const std::string& path, std::chrono::nanoseconds waitTimeout,
                                      const asio::any_io_executor& ex) {
    // fetch_add returns the old value, hence the + 1: the first stream gets ID 1.
    auto s = std::make_shared<Stream>(g_stream_id.fetch_add(1) + 1, path, ex);
    s->Subscribers.Init(log::LocaleLogger().With({log::Str("stream", path), log::Uint("id", s->ID)}));
    s->Logger = log::LocaleLogger().With({log::Str("stream", path), log::Uint("id", s->ID)});
    // Registered only after its subscribers and logger are set, because Get does not take
    // g_create_mu and may return the stream from here on.
    AllStreams().Set(path, s);
    s->Logger.Info("created");
    s->Start(waitTimeout);
    return s;
  }
};

FoundStream findOrCreateStream(const std::string& streamPath, std::chrono::nanoseconds waitTimeout,
                               const asio::any_io_executor& ex) {
  // A bare live is refused, live/cam passes; nothing but the slash is tested.
  if (streamPath.find('/') == std::string::npos) {
    log::LocaleLogger().Warn("Stream Path Format Error:" + streamPath);
    return {};
  }
  // One creator at a time: a racing caller finds the winner's stream complete.
  std::lock_guard lk(g_create_mu);
  if (auto s = AllStreams().Get(streamPath)) {
    s->Logger.Debug("found");
    return {s, false};
  }
  return {StreamCreator::Make(streamPath, waitTimeout, ex), true};
}

}  // namespace engine
