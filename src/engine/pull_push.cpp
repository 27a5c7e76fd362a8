/*
 * Runs the retry loops that keep a remote source feeding a local stream, or a local stream feeding
 * a remote target, one coroutine per puller or pusher. Each loop first claims a key in a
 * process-wide registry, so a second loop for the same key returns at once, and a scope guard
 * gives the key back at the end. Within a loop, Reconnect spends the attempt budget and Pace
 * spaces the attempts. A pull connects before it publishes, while a push subscribes before it
 * connects. Path, URL and settings must be set, as Init does, before a loop starts.
 */
#include "engine/pull_push.h"

#include "engine/stream.h"
#include "engine/util/io.h"

#include <nlohmann/json.hpp>

namespace engine {

using namespace std::chrono_literals;

util::Map<std::string, std::shared_ptr<Puller>>& Pullers() {
  static util::Map<std::string, std::shared_ptr<Puller>> m;
  return m;
}

util::Map<std::string, std::shared_ptr<Pusher>>& Pushers() {
  static util::Map<std::string, std::shared_ptr<Pusher>> m;
  return m;
}

std::chrono::nanoseconds& RetryInterval() {
  static std::chrono::nanoseconds d = 5s;
  return d;
}

void Puller::Init(std::string streamPath, std::string url, config::Pull conf) {
  StreamPath = std::move(streamPath);
  RemoteURL = std::move(url);
  PullConfig = std::move(conf);
}

bool Puller::Reconnect() {
  // The first connection spends budget too: RePull 0 gives one attempt, and RePull 2 gives three
  // (counts 0, 1 and 2 pass, 3 fails) unless OnConnected resets the count in between.
  if (PullConfig.RePull == -1 || PullConfig.RePull >= ReConnectCount) {
    ++ReConnectCount;
    return true;
  }
  return false;
}

void Puller::OnConnected() { ReConnectCount = 0; }

void Pusher::Init(std::string streamPath, std::string url, config::Push conf) {
  StreamPath = std::move(streamPath);
  RemoteURL = std::move(url);
  PushConfig = std::move(conf);
}

bool Pusher::Reconnect() {
  if (PushConfig.RePush == -1 || PushConfig.RePush >= ReConnectCount) {
    ++ReConnectCount;
    return true;
  }
  return false;
}

namespace {
std::string WithClient(std::string json, const std::string& path, const std::string& url, int count) {
  auto j = nlohmann::ordered_json::parse(json);
  j["StreamPath"] = path;
  j["RemoteURL"] = url;
  j["ReConnectCount"] = count;
  // Bytes that are not valid UTF-8, possible in a URL, are replaced here; the default handler
  // would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

std::string Puller::MarshalJSON() const {
  return WithClient(Publisher::MarshalJSON(), StreamPath, RemoteURL, ReConnectCount);
}

std::string Pusher::MarshalJSON() const {
  return WithClient(Subscriber::MarshalJSON(), StreamPath, RemoteURL, ReConnectCount);
}

namespace {
using SteadyClock = std::chrono::steady_clock;

// Waits out the rest of the interval since the previous attempt; false when owner ended.
asio::awaitable<bool> Pace(std::optional<SteadyClock::time_point>& last, const util::Context& owner) {
  if (last && SteadyClock::now() - *last < RetryInterval()) {
    const bool slept = co_await owner.Sleep(RetryInterval());
    if (!slept) co_return false;
  }
  // Taken after any sleep, so the time a long pull or push ran counts towards the interval.
  last = SteadyClock::now();
  co_return true;
}
}  // namespace

asio::awaitable<void> startPull(std::shared_ptr<Puller> p, util::Context owner) {
  const std::string key(PathWithoutQuery(p->StreamPath));
  auto [existing, loaded] = Pullers().LoadOrStore(key, p);
  if (loaded) {
    if (auto s = existing->GetStream()) {
      p->Logger.Error("puller already exists", {log::Int("streamState", int(s->State()))});
      if (s->IsClosed()) existing->Stop({log::Str("reason", "dead puller")});
    } else {
      p->Logger.Error("puller already exists", {log::Str("createAt", TimeJSON(existing->StartTime))});
    }
    co_return;
  }
  // Declared after the key is claimed, so a refused duplicate leaves the running puller's entry
  // alone. From here each co_return runs it, and CompareAndDelete spares an entry that no longer
  // holds this puller.
  struct Cleanup {
    std::shared_ptr<Puller> p;
    std::string key;
    ~Cleanup() {
      Pullers().CompareAndDelete(key, p);
      p->Disconnect();
      if (auto s = p->GetStream()) s->Close();
    }
  } cleanup{p, key};
  p->Logger.Info("start pull");
  bool published = false;
  std::optional<SteadyClock::time_point> last;
  std::shared_ptr<Stream> lastStream;
  while (p->Reconnect()) {
    const bool paced = co_await Pace(last, owner);
    if (!paced) co_return;
    if (auto err = co_await p->Connect()) {
      if (err.Is(util::ErrEOF)) {
        p->Logger.Info("pull complete");
        co_return;
      }
      p->Logger.Error("pull connect", {log::Err(err)});
      // Until one round has gone through Pull, a failed connect ends the loop; later it just costs
      // an attempt.
      if (!published) co_return;
    } else {
      if (auto perr = co_await p->Publish(p->StreamPath)) {
        p->Logger.Error("pull publish", {log::Err(perr)});
        co_return;
      }
      auto s = p->GetStream();
      // A retry may be admitted to a different stream, which must not get the earlier one's
      // tracks. lastStream holds a reference, so the old stream's address cannot be reused and
      // compare equal.
      if (lastStream && s != lastStream) p->ForgetTracks();
      lastStream = s;
      if (auto perr = co_await p->Pull(); perr && !p->IsShutdown()) {
        p->Logger.Error("pull interrupt", {log::Err(perr)});
      }
      published = true;
    }
    if (p->IsShutdown()) {
      p->Logger.Info("stop pull", {log::Str("reason", "shutdown")});
      co_return;
    }
    p->Disconnect();
    p->Logger.Warn("restart pull");
  }
  p->Logger.Warn("stop pull", {log::Str("reason", "no more reconnect")});
}

asio::awaitable<void> startPush(std::shared_ptr<Pusher> p, util::Context owner) {
  auto [existing, loaded] = Pushers().LoadOrStore(p->RemoteURL, p);
  if (loaded) {
    p->Logger.Error("pusher already exists", {log::Str("createAt", TimeJSON(existing->StartTime))});
    co_return;
  }
  struct Cleanup {
    std::shared_ptr<Pusher> p;
    ~Cleanup() {
      p->Disconnect();
      Pushers().CompareAndDelete(p->RemoteURL, p);
    }
  } cleanup{p};
  p->Logger.Info("start push");
  bool pushed = false;
  std::optional<SteadyClock::time_point> last;
  while (p->Reconnect()) {
    const bool paced = co_await Pace(last, owner);
    if (!paced) co_return;
    if (auto err = co_await p->Subscribe(p->StreamPath)) {
      p->Logger.Error("push subscribe", {log::Err(err)});
    } else {
      if (auto cerr = co_await p->Connect()) {
        if (cerr.Is(util::ErrEOF)) {
          p->Logger.Info("push complete");
          co_return;
        }
        p->Logger.Error("push connect", {log::Err(cerr)});
        // This wait also satisfies Pace: with 5 s, the next attempt starts at least 5 s after the
        // last one and is not delayed again.
        const bool slept = co_await owner.Sleep(RetryInterval());
        if (!slept) co_return;
        if (auto s = p->GetStream()) s->Post(Unsubscribe{p});
        if (!pushed) co_return;
      } else if (auto perr = co_await p->Push()) {
        auto s = p->GetStream();
        if (s && !s->IsClosed()) {
          p->Logger.Error("push", {log::Err(perr)});
          p->Stop({log::Err(perr)});
        }
      }
      // A failed connect after an earlier push comes through here too, so a stream that closed
      // meanwhile ends the loop instead of using up the retries.
      auto s = p->GetStream();
      if (!s || s->IsClosed()) {
        p->Logger.Info("stop push closed");
        co_return;
      }
      pushed = true;
    }
    p->Disconnect();
    p->Logger.Warn("restart push");
  }
  p->Logger.Warn("stop push stop reconnect");
}

}  // namespace engine
