#pragma once
// MQTT link of a driver: publishes its data and log lines to the platform's broker. Paho runs
// its own threads; completions are handed back to the awaiting task, message handlers run on
// the executor given at creation. A lost connection is fatal: the driver host restarts the
// process, which is how the platform expects a driver to recover.
#include "engine/util/error.h"
#include "engine/util/event.h"
#include "sdk/logger/logger.h"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mqtt {
class async_client;
}

namespace sdk::conn::mqtt {

namespace asio = boost::asio;
using engine::util::Error;
using engine::util::Result;

class Mqtt;
// (link, topic, payload)
using Handler = std::function<void(Mqtt&, const std::string&, const std::string&)>;

// True when topic matches filter, with MQTT's "+" and "#" wildcards.
bool TopicMatches(const std::string& filter, const std::string& topic);

class Mqtt {
 public:
  // Connects to tcp://host:port (clean session, MQTT 3.1.1, keep-alive 60 s, connect time-out
  // 20 s) and waits for the connection. A connection lost later is logged as fatal.
  static Result<std::unique_ptr<Mqtt>> NewMqtt(const std::string& host, int port, const std::string& user,
                                               const std::string& password, std::shared_ptr<logger::Logger> log,
                                               asio::any_io_executor handler_ex);
  ~Mqtt();
  Mqtt(const Mqtt&) = delete;
  Mqtt& operator=(const Mqtt&) = delete;

  // Publishes text with QoS 0, not retained, and waits until the client has written it.
  asio::awaitable<Error> Send(std::string topic, std::string text);
  // Publishes without waiting; failures are dropped (log lines).
  void Post(std::string topic, std::string text);
  // Subscribes with QoS 0; every arriving message on topic goes to handler.
  asio::awaitable<Error> Message(std::string topic, Handler handler);
  // Adds handler to the routing of arriving messages (no subscription).
  void AddRoute(std::string topic, Handler handler);
  // Disconnects, allowing 250 ms for pending work. Safe to call twice.
  void Close();

 private:
  struct Listener;
  Mqtt() = default;
  // A fresh listener kept until its action completes; null once closed.
  std::shared_ptr<Listener> Track();
  Error StartPublish(Listener& l, const std::string& topic, const std::string& text);
  Error StartSubscribe(Listener& l, const std::string& topic);
  void Deliver(const std::string& topic, const std::string& payload);

  std::unique_ptr<::mqtt::async_client> cli_;
  std::shared_ptr<logger::Logger> log_;
  asio::any_io_executor handler_ex_;
  std::mutex mu_;
  std::vector<std::pair<std::string, Handler>> routes_;
  std::vector<std::shared_ptr<Listener>> pending_;
  bool closed_ = false;
};

}  // namespace sdk::conn::mqtt
