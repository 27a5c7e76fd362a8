#pragma once
// AMQP link of a driver. rabbitmq-c is blocking and not thread-safe, so the connection lives on
// one worker thread of its own: Send and Message queue jobs there and await their result, and
// between jobs the worker reads deliveries and keeps the heartbeat going. A lost connection is
// dialled again with a growing pause and its consumers declared anew; sends fail meanwhile.
#include "engine/util/error.h"
#include "sdk/logger/logger.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

namespace sdk::conn::rabbit {

namespace asio = boost::asio;
using engine::util::Error;
using engine::util::Result;

// (routing key, body)
using Handler = std::function<void(const std::string&, const std::string&)>;

class Amqp {
 public:
  static constexpr int kHeartbeatSeconds = 10;

  // Connects and logs in (heartbeat 10 s). Errors read "创建Amqp连接错误,<cause>".
  static Result<std::unique_ptr<Amqp>> NewAmqp(const std::string& host, int port, const std::string& user,
                                               const std::string& password, const std::string& vhost,
                                               std::shared_ptr<logger::Logger> log,
                                               asio::any_io_executor handler_ex);
  ~Amqp();
  Amqp(const Amqp&) = delete;
  Amqp& operator=(const Amqp&) = delete;

  // Publishes body (transient, "text/plain") on a channel of its own, closed afterwards.
  asio::awaitable<Error> Send(std::string exchange, std::string key, std::string body);
  // Declares queue (durable, auto-delete) and the topic exchange (durable), binds them with
  // key, sets prefetch 1 and consumes with automatic acknowledgement. Deliveries go to handler,
  // in order, on the executor given at creation.
  asio::awaitable<Error> Message(std::string exchange, std::string key, std::string queue, Handler handler);
  // Closes the connection unless it is closed already.
  void Close();
  // Channels open on the connection right now (consumers included).
  size_t OpenChannels() const;

 private:
  struct Worker;
  Amqp() = default;
  std::shared_ptr<Worker> w_;
};

}  // namespace sdk::conn::rabbit
