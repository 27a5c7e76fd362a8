/*
 * Lets a request be answered at most once, however many copies of its ServerTx exist. The copies
 * share one State, and the first Respond passes its reply to the sink.
 */
#include "plugins/gb28181/sip/server_tx.h"

namespace plugins::gb28181::sip {

ServerTx::ServerTx(std::shared_ptr<Sink> sink) : st_(std::make_shared<State>()) { st_->sink = std::move(sink); }

void ServerTx::Respond(Reply reply) const {
  if (!st_) return;
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lk(st_->mu);
    if (st_->done) return;
    // Marked under the lock, but delivered after it, so a sink may call Responded without
    // deadlock.
    st_->done = true;
    sink = st_->sink;
  }
  if (sink) sink->Deliver(std::move(reply));
}

void ServerTx::Respond(int status, std::string phrase) const {
  Reply r;
  r.status = status;
  r.phrase = std::move(phrase);
  Respond(std::move(r));
}

bool ServerTx::Responded() const {
  if (!st_) return false;
  std::lock_guard lk(st_->mu);
  return st_->done;
}

// Hands the reply to fn directly, on the thread that calls Respond.
ServerTx ServerTx::Capture(std::function<void(Reply)> fn) {
  struct FnSink : Sink {
    explicit FnSink(std::function<void(Reply)> f) : fn(std::move(f)) {}
    void Deliver(Reply reply) override { fn(std::move(reply)); }
    std::function<void(Reply)> fn;
  };
  return ServerTx(std::make_shared<FnSink>(std::move(fn)));
}

}  // namespace plugins::gb28181::sip
