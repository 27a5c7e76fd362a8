#pragma once
// Stream: where at most one publisher and any number of subscribers meet under one stream path.
// Each stream has one task (a coroutine on a strand of its own) that owns its state machine,
// publisher, subscribers and tracks; other tasks send it requests (Receive, Close, AddTrack,
// RemoveTrack) and learn outcomes through promises. Streams is the process-wide registry.
//
// How a track reaches its stream: the publisher creates its tracks (Publisher::CreateVideoTrack,
// ...); a track announces itself with IStream::AddTrack once it can be decoded, and the stream
// offers it to its subscribers.
#include "engine/async_mutex.h"
#include "engine/common/track.h"
#include "engine/config/settings.h"
#include "engine/log/log.h"
#include "engine/stream_state.h"
#include "engine/subscribers.h"
#include "engine/tracks.h"
#include "engine/util/map.h"
#include "engine/util/promise.h"
#include "engine/util/safe_chan.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace engine {

class Publisher;
class Subscriber;

using PublisherPromise = util::Promise<std::shared_ptr<Publisher>>;
using TrackPromise = util::Promise<std::shared_ptr<common::Track>>;

struct TrackRemoved {
  std::shared_ptr<common::Track> Track;
};
struct SubPulse {
  std::shared_ptr<engine::Subscriber> Subscriber;
};
struct NoMoreTrack {};
// A subscriber leaves (internal subscribers when they stop, pushers).
struct Unsubscribe {
  std::shared_ptr<engine::Subscriber> Subscriber;
};

// Internal: a timer of the stream expired (its flags tell which).
struct StreamWake {};

// A request to the stream task.
using StreamRequest = std::variant<StreamAction, PublisherPromise, SubscriberPromise, TrackPromise, TrackRemoved,
                                   SubPulse, NoMoreTrack, Unsubscribe, StreamWake>;

struct StreamTimeoutConfig {
  std::chrono::nanoseconds PublishTimeout{0};
  std::chrono::nanoseconds DelayCloseTimeout{0};
  std::chrono::nanoseconds IdleTimeout{0};
  std::chrono::nanoseconds PauseTimeout{0};
  bool NeverTimeout = false;  // the heartbeat does no timeout checks
};

struct StreamHistoryEntry {
  std::chrono::system_clock::time_point Time;
  StreamAction Action;
  StreamState From;
};

// One row of the summary.
struct StreamSummay {
  std::string Path;
  StreamState State = StreamState::WaitPublish;
  size_t Subscribers = 0;
  std::vector<std::string> Tracks;
  std::chrono::system_clock::time_point StartTime;
  std::string Type;
  int64_t BPS = 0;
  std::string MarshalJSON() const;
};

// Fixed periods of the stream machinery; tests shorten them.
struct StreamTimings {
  std::chrono::nanoseconds HeartBeat = std::chrono::seconds(5);        // state timer while live
  std::chrono::nanoseconds PublisherWait = std::chrono::seconds(5);    // a publisher's wait timeout
  std::chrono::nanoseconds LostWait = std::chrono::milliseconds(10);   // publisher lost, nobody waits
  std::chrono::nanoseconds SlowStep = std::chrono::milliseconds(100);  // "run timeout" threshold
};
StreamTimings& Timings();

class Stream : public common::IStream, public std::enable_shared_from_this<Stream> {
 public:
  Stream(uint32_t id, std::string path, const asio::any_io_executor& ex);
  ~Stream() override;

  const uint32_t ID;
  const std::string Path;
  const std::string AppName;
  const std::string StreamName;
  const std::chrono::system_clock::time_point StartTime;
  log::Logger Logger;
  engine::Tracks Tracks;
  engine::Subscribers Subscribers;

  StreamState State() const { return state_.load(std::memory_order_acquire); }
  bool IsClosed() const { return State() == StreamState::Closed; }
  // Shut down (closed or given up) rather than left waiting; see the history.
  bool IsShutdown() const;
  std::vector<StreamHistoryEntry> SEHistory() const;
  StreamTimeoutConfig TimeoutConfig() const;

  // Sends the request; false when the stream or its channel is closed.
  asio::awaitable<bool> Receive(StreamRequest r);
  // Sends the request without waiting for room in the channel (a task sends it when the
  // channel is full); false when the stream is closed.
  bool Post(StreamRequest r);
  // Applies "close" unless the stream is closed.
  void Close();
  void Pause() { IsPause.store(true); }
  void Resume() { IsPause.store(false); }
  std::atomic<bool> IsPause{false};

  // common::IStream: what tracks use.
  void AddTrack(std::shared_ptr<common::Track> track, std::function<void(util::Error)> done) override;
  void RemoveTrack(std::shared_ptr<common::Track> track) override;
  log::Logger GetLogger() const override { return Logger; }
  std::chrono::steady_clock::time_point GetStartTime() const override { return start_steady_; }
  // The awaitable form of AddTrack.
  asio::awaitable<util::Error> AddTrackAwait(std::shared_ptr<common::Track> track);
  void SetIDR(const common::Track* video) { Tracks.SetIDR(video); }

  std::shared_ptr<Publisher> GetPublisher() const;
  // The publisher's type name, empty without publisher.
  std::string GetType() const;
  const std::string& GetPath() const { return Path; }
  // The publisher's settings; none (and an error line) without publisher.
  std::optional<config::Publish> GetPublisherConfig() const;
  uint32_t SSRC() const { return uint32_t(reinterpret_cast<uintptr_t>(this)); }
  StreamSummay Summary() const;
  std::string MarshalJSON() const;
  const asio::strand<asio::any_io_executor>& Executor() const { return strand_; }
  // Held while a publisher is being admitted.
  AsyncMutex pubLocker;

 private:
  friend struct StreamCreator;
  struct Task;
  // Starts the stream task; the state timer first runs for waitTimeout.
  void Start(std::chrono::nanoseconds waitTimeout);
  asio::awaitable<void> Run();

  // Stream task only.
  void ArmTimer(std::chrono::nanoseconds d);
  void StopTimer();
  void ArmPulse();
  void Wake();
  asio::awaitable<void> RunDue();
  asio::awaitable<void> OnTimer();
  void OnPulse();
  // Rejects what reaches a closed stream.
  void RejectClosed(StreamRequest& r);
  asio::awaitable<void> Handle(StreamRequest r);
  asio::awaitable<void> HandlePublish(PublisherPromise p);
  asio::awaitable<void> HandleSubscribe(SubscriberPromise p);
  asio::awaitable<void> HandleTrack(TrackPromise p);
  asio::awaitable<void> HandleTrackRemoved(std::shared_ptr<common::Track> t);
  asio::awaitable<bool> Action(StreamAction a);
  asio::awaitable<void> OnSuberClose(std::shared_ptr<Subscriber> s);
  asio::awaitable<void> FlushBus();
  void SetTracksOffline();
  void DisposeTracks();
  void SetPublisher(std::shared_ptr<Publisher> p);
  bool PubAudio() const;
  bool PubVideo() const;

  std::atomic<StreamState> state_{StreamState::WaitPublish};
  const std::chrono::steady_clock::time_point start_steady_;
  asio::strand<asio::any_io_executor> strand_;
  util::SafeChan<StreamRequest> actionChan;
  asio::steady_timer timeout;
  asio::steady_timer pulse_;
  uint64_t timer_gen_ = 0;
  std::atomic<uint64_t> fired_gen_{0};
  std::atomic<bool> pulse_due_{false};
  std::vector<std::shared_ptr<Subscriber>> pulse_subs_;
  BusEvents bus_;

  mutable std::mutex mu_;  // what other tasks read: publisher, history, timeouts
  std::shared_ptr<Publisher> publisher_;
  std::vector<StreamHistoryEntry> history_;
  StreamTimeoutConfig timeouts_;
};

// The registry of streams by path.
class Streams {
 public:
  std::shared_ptr<Stream> Get(const std::string& path) const;
  bool Has(const std::string& path) const { return map_.Has(path); }
  bool Add(const std::string& path, std::shared_ptr<Stream> s);
  void Set(const std::string& path, std::shared_ptr<Stream> s) { map_.Set(path, std::move(s)); }
  std::shared_ptr<Stream> Delete(const std::string& path);
  // Removes path only while it names s.
  bool CompareAndDelete(const std::string& path, const std::shared_ptr<Stream>& s) {
    return map_.CompareAndDelete(path, s);
  }
  size_t Len() const { return map_.Len(); }
  void Range(const std::function<void(const std::string&, const std::shared_ptr<Stream>&)>& fn) const;
  using Less = std::function<bool(const std::pair<std::string, std::shared_ptr<Stream>>&,
                                  const std::pair<std::string, std::shared_ptr<Stream>>&)>;
  void RangeSorted(const std::function<void(const std::string&, const std::shared_ptr<Stream>&)>& fn,
                   const Less& order) const;
  std::vector<std::shared_ptr<Stream>> ToList() const;

 private:
  util::Map<std::string, std::shared_ptr<Stream>> map_;
};

Streams& AllStreams();

struct FoundStream {
  std::shared_ptr<Stream> stream;
  bool created = false;
};
// The stream of path, made (and its task started on ex) when there is none. Exactly one of
// several racing callers creates it. Nothing for a path of fewer than two segments.
FoundStream findOrCreateStream(const std::string& streamPath, std::chrono::nanoseconds waitTimeout,
                               const asio::any_io_executor& ex);

}  // namespace engine
