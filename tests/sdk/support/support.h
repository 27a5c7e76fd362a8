#pragma once
// Helpers for SDK tests: child processes, the real brokers
// (mosquitto, rabbitmq-server) started on loopback, and a capture of SDK log lines.
#include "engine/util/task.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/wait.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

// Runs task on the shared runtime and waits for its result. Sockets made by a task stay bound
// to that runtime, so later tasks can go on using them.
template <class T>
boost::asio::awaitable<void> StoreResult(boost::asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}
template <class T>
T Sync(boost::asio::awaitable<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(engine::util::Runtime::Shared().executor(), StoreResult(std::move(task), out),
                        boost::asio::use_future)
      .get();
  return std::move(*out);
}

bool PortOpen(uint16_t port);

class Process {
 public:
  // Starts argv[0] with the current environment plus env, in cwd, output to log_path.
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env, std::string cwd, std::string log_path);
  ~Process();
  pid_t Pid() const { return pid_; }
  bool Running();
  void Signal(int sig);
  // The exit status (128+signal when killed), none while still running after timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL after timeout; the exit status.
  int Stop(std::chrono::milliseconds timeout = 20s);
  std::string Output() const { return ReadFile(log_); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string log_;
};

class Mosquitto {
 public:
  Mosquitto();  // starts on a free port and waits until it listens
  ~Mosquitto();
  uint16_t Port() const { return port_; }
  void Stop();

 private:
  uint16_t port_;
  std::string dir_;
  std::unique_ptr<Process> proc_;
};

class RabbitServer {
 public:
  RabbitServer();  // starts its own node (and epmd) on free ports and waits until it speaks AMQP
  ~RabbitServer();
  uint16_t Port() const { return port_; }
  // Runs rabbitmqctl against this node; its standard output.
  std::string Ctl(const std::string& args) const;
  // Channels open on the broker now.
  int Channels() const;

 private:
  std::map<std::string, std::string> Env() const;
  // True when a broker answers the AMQP protocol header on port.
  static bool SpeaksAmqp(uint16_t port);
  void StopNode();
  std::string dir_;
  uint16_t port_ = 0, epmd_port_ = 0, dist_port_ = 0;
  std::unique_ptr<Process> proc_;
};

// Collects SDK log lines.
class LogCapture {
 public:
  std::function<void(std::string_view)> Sink();
  std::vector<std::string> Lines() const;
  std::string Text() const;
  bool Has(std::string_view needle) const;
  bool WaitFor(std::string_view needle, std::chrono::milliseconds timeout = 20s) const;
  size_t Count(std::string_view needle) const;

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace testsupport
