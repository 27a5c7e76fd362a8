#pragma once
// Tasks are coroutines on one shared io_context run by a thread pool. Spawn gives every task
// an owner: a TaskGroup that can cancel its members and await their end.
#include "engine/util/context.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace engine::util {

// The process-wide io_context and its pool.
class Runtime {
 public:
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  // Starts the pool threads (idempotent); Stop ends them and joins.
  void Start();
  void Stop();
  // The shared runtime of the process, started on first use.
  static Runtime& Shared();

 private:
  asio::io_context io_;
  unsigned n_;
  std::vector<std::thread> threads_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::mutex mu_;
};

// Counts running tasks; Wait ends when none is left.
class TaskGroup {
 public:
  TaskGroup();
  // Starts task on ex; an exception escaping it is logged with name, never rethrown.
  void Spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name = "task");
  std::size_t Running() const { return running_.load(); }
  // Ends when no task runs (true) or after d (false).
  asio::awaitable<bool> Wait(Clock::duration d = Clock::duration::max());

 private:
  void Done();
  std::atomic<std::size_t> running_{0};
  std::mutex mu_;
  std::shared_ptr<Event> idle_;
};

// Starts a task whose only owner is the process (for main and tests).
void SpawnDetached(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name = "task");

// Runs task to its end on a fresh io_context on this thread; rethrows its exception. For tests
// and small tools.
template <class T>
T RunSync(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr err;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    err = e;
    if (!e) out = std::move(v);
  });
  io.run();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}
void RunSync(asio::awaitable<void> task);

}  // namespace engine::util
