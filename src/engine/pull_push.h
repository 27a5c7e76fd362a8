#pragma once
// Pullers (publishers that fetch a stream from a remote source) and pushers (subscribers that
// send a stream to a remote target), their retry loops and their registries. The remote protocol
// (Connect, Pull/Push, Disconnect) is the plugin's.
#include "engine/config/settings.h"
#include "engine/publisher.h"
#include "engine/subscriber.h"
#include "engine/util/map.h"

#include <memory>
#include <string>

namespace engine {

class Puller : public Publisher {
 public:
  config::Pull PullConfig;
  std::string StreamPath;
  std::string RemoteURL;
  int ReConnectCount = 0;

  void Init(std::string streamPath, std::string url, config::Pull conf);
  // Another attempt is allowed while repull is -1 or at least the attempts made so far.
  bool Reconnect();
  // The stream went live with this puller: the attempts count again from 0.
  void OnConnected();
  bool IsPuller() const override { return true; }
  std::string MarshalJSON() const override;

  // Opens the source; util::ErrEOF means there is nothing (more) to pull.
  virtual asio::awaitable<util::Error> Connect() = 0;
  // Publishes from the source until it ends.
  virtual asio::awaitable<util::Error> Pull() = 0;
  virtual void Disconnect() {}
};

class Pusher : public Subscriber {
 public:
  config::Push PushConfig;
  std::string StreamPath;
  std::string RemoteURL;
  int ReConnectCount = 0;

  void Init(std::string streamPath, std::string url, config::Push conf);
  bool Reconnect();
  std::string MarshalJSON() const override;

  virtual asio::awaitable<util::Error> Connect() = 0;
  // Sends the stream until it ends (typically PlayBlock into the remote connection).
  virtual asio::awaitable<util::Error> Push() = 0;
  virtual void Disconnect() {}
};

// Stream path without query → puller; remote URL → pusher.
util::Map<std::string, std::shared_ptr<Puller>>& Pullers();
util::Map<std::string, std::shared_ptr<Pusher>>& Pushers();

// The least time between two attempts of one loop (tests shorten it).
std::chrono::nanoseconds& RetryInterval();

// The loops; each runs until its source or target ends, its budget is spent or owner ends.
asio::awaitable<void> startPull(std::shared_ptr<Puller> puller, util::Context owner);
asio::awaitable<void> startPush(std::shared_ptr<Pusher> pusher, util::Context owner);

}  // namespace engine
