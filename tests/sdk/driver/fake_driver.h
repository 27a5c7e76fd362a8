/*
 * Stands in for a real driver: each driver call is first noted with its argument, then answered
 * from one stored result. Tests set that result with Answer, make a call throw with ThrowOn, and
 * read the record through Calls or Count. The calls and the test run on different threads, so the
 * shared state is reached only under one mutex.
 */
#pragma once
// A driver that records its calls and answers with what the test set.
#include "sdk/driver/app.h"

#include <mutex>
#include <stdexcept>

namespace sdktest {

using namespace sdk::driver;

class FakeDriver : public Driver {
 public:
  asio::awaitable<Result<Json>> BatchRun(App&, BatchCommand cmd) override {
    Note("batchRun", Json(cmd.nodeIds).dump());
    co_return Next();
  }
  asio::awaitable<Result<Json>> Debug(App&, std::string data) override {
    Note("debug", data);
    co_return Next();
  }
  asio::awaitable<Error> Reload(App&, std::string config) override {
    Note("reload", config);
    co_return NextErr();
  }
  // ThrowOn("run") by itself throws nothing: it makes the call read "preset" as an int, which
  // throws when the key is missing or holds text. A command with {"preset":"up"} fails this way,
  // while {"preset":1} would simply answer 1.
  asio::awaitable<Result<Json>> Run(App&, Command cmd) override {
    // The parts are joined into one argument, for example n1|s1|{"preset":1}, so one comparison
    // checks them all.
    Note("run", cmd.nodeId + "|" + cmd.serialNo + "|" + cmd.command.dump());
    // A driver that reads its command without checking its kinds (nlohmann throws).
    if (Throws("run")) co_return Json(cmd.command.at("preset").get<int>());
    co_return Next();
  }
  asio::awaitable<Result<std::string>> Schema(App&) override {
    Note("schema", "");
    // The stored answer decides only between success and failure here; on success the fixed schema
    // text is returned and not the stored value.
    auto r = Next();
    if (!r) co_return r.error();
    co_return std::string(R"({"type":"object"})");
  }
  asio::awaitable<Error> Start(App&, std::string config) override {
    Note("start", config);
    co_return NextErr();
  }
  asio::awaitable<Error> Stop(App&) override {
    // Noted before the throw, so a stop that fails still appears in the record.
    Note("stop", "");
    if (Throws("stop")) throw std::runtime_error("driver stop failed");
    co_return NextErr();
  }
  asio::awaitable<Result<Json>> WriteTag(App&, Command cmd) override {
    Note("writeTag", cmd.nodeId);
    co_return Next();
  }

  // Makes the call named op throw from now on ("" for none).
  void ThrowOn(std::string op) {
    std::lock_guard lk(mu_);
    throw_on_ = std::move(op);
  }
  void Answer(Result<Json> r) {
    std::lock_guard lk(mu_);
    next_ = std::move(r);
  }
  // Hands out a copy, so the caller can index and iterate without holding the lock.
  std::vector<std::pair<std::string, std::string>> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  size_t Count(const std::string& op) {
    size_t n = 0;
    for (auto& c : Calls()) n += c.first == op;
    return n;
  }

 private:
  void Note(std::string op, std::string arg) {
    std::lock_guard lk(mu_);
    calls_.emplace_back(std::move(op), std::move(arg));
  }
  // The answer is not used up: it serves every call until Answer replaces it.
  Result<Json> Next() {
    std::lock_guard lk(mu_);
    return next_;
  }
  bool Throws(const char* op) {
    std::lock_guard lk(mu_);
    return throw_on_ == op;
  }
  Error NextErr() {
    std::lock_guard lk(mu_);
    // Start, Reload and Stop return no value, so only the error part counts. An answer that holds
    // a value has to yield an error that reads as none, as the default answer below relies on.
    return next_.error();
  }
  std::mutex mu_;
  Result<Json> next_ = Json();
  std::string throw_on_;
  std::vector<std::pair<std::string, std::string>> calls_;
};

}  // namespace sdktest
