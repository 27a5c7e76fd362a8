#pragma once
// Agent: one SIP transaction agent serving UDP and TCP on one address and port. Its event loop
// and every stack object live on a thread of its own; other threads post work into it, and
// coroutines await the final answers of the requests they send.
#include "plugins/gb28181/sip/message.h"
#include "plugins/gb28181/sip/server_tx.h"

#include "engine/util/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace plugins::gb28181::sip {

using engine::util::Error;
using engine::util::Result;

struct AgentOptions {
  std::string listen_host = "0.0.0.0";  // address both transports bind
  uint16_t port = 5060;
  std::string public_host;  // host put into the headers the stack adds; empty: listen_host
  // How long a client transaction waits for its final answer (64 x T1).
  std::chrono::milliseconds t1x64 = std::chrono::milliseconds(32000);
};

// Called on the SIP thread for every request outside a transaction. It must not block. It
// answers through tx now or later (from any thread), or drops tx: a request whose tx was
// dropped unanswered during the call gets no answer at all (its retransmissions arrive again).
using RequestHandler = std::function<void(const Request& req, ServerTx tx)>;

// Writes one line of the stack's own log output, at the stack's level (0 to 9).
using StackLogger = std::function<void(int level, std::string_view line)>;

class Agent {
 public:
  Agent(AgentOptions opts, RequestHandler handler);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  struct ListenResult {
    Error udp;  // no error when the transport listens
    Error tcp;
  };
  // Starts the SIP thread and binds both transports; each may fail on its own.
  ListenResult Start();
  // Ends the SIP thread. Requests still waiting complete with an error.
  void Stop();

  // Sends req and completes with its final answer: a local 408 when the stack's timers ran
  // out, a local 503 when the transport failed. An error when it could not be sent at all.
  boost::asio::awaitable<Result<Response>> Request(OutgoingRequest req);
  // Sends a request that opens no transaction (ACK).
  boost::asio::awaitable<Error> Send(OutgoingRequest req);

  // Runs fn on the SIP thread; false (fn dropped) once the agent stopped.
  bool Post(std::function<void()> fn);

  const AgentOptions& Options() const { return opts_; }

  // Routes the stack's log output (process-wide: the stack has one set of log objects).
  static void SetStackLogger(StackLogger logger, int level);

  struct Impl;

 private:
  AgentOptions opts_;
  std::shared_ptr<Impl> impl_;
};

// Parses a request the way the agent does and copies it out (for tests and fuzzing).
Result<Request> ParseRequest(std::string_view text, std::string source = "127.0.0.1:5060",
                             std::string transport = "UDP");

}  // namespace plugins::gb28181::sip
