#pragma once
// ServerTx: the handle through which an incoming request is answered, once, from any thread.
// Copies share one transaction; the first Respond wins.
#include "plugins/gb28181/sip/message.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace plugins::gb28181::sip {

class ServerTx {
 public:
  // Where an answer goes; implemented by the agent, and by Capture for tests.
  struct Sink {
    virtual ~Sink() = default;
    // Called once, with the first answer, outside any lock of the handle.
    virtual void Deliver(Reply reply) = 0;
  };

  ServerTx() = default;
  explicit ServerTx(std::shared_ptr<Sink> sink);

  // Answers the request; later calls do nothing.
  void Respond(Reply reply) const;
  void Respond(int status, std::string phrase) const;
  bool Responded() const;
  explicit operator bool() const { return st_ != nullptr; }
  // How many handles share this transaction.
  long Holders() const { return st_.use_count(); }

  // A transaction whose answer is handed to fn (in the thread that responds).
  static ServerTx Capture(std::function<void(Reply)> fn);

 private:
  struct State {
    std::mutex mu;
    bool done = false;
    std::shared_ptr<Sink> sink;
  };
  std::shared_ptr<State> st_;
};

}  // namespace plugins::gb28181::sip
