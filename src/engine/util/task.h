#pragma once
// Tasks are coroutines on one shared io_context run by a thread pool. Spawn gives every task
// an owner: a TaskGroup that can cancel its members and await their end.
#include "engine/util/context.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace engine::util {

// The cores the process may run on (its CPU affinity), at least 1: the default pool size.
unsigned UsableCores();

// The process-wide io_context and its pool, and beside them single-threaded event loops (one
// per four pool threads) for connections whose handlers run per packet.
class Runtime {
 public:
  explicit Runtime(unsigned threads = 0);  // 0: UsableCores()
  ~Runtime();
  asio::io_context& io() { return io_; }
  unsigned Threads() const { return n_; }  // of the pool
  asio::any_io_executor executor() { return io_.get_executor(); }
  // Starts the pool and loop threads (idempotent); Stop ends them and joins.
  void Start();
  void Stop();
  // One of the loops, in turn. A loop's completions run on its own thread, one after another
  // (no strand needed), and never wake a second thread: in the pool most reads of a small
  // packet woke the other thread. A busy loop handles what is ready in batches, 4 ms apart.
  asio::any_io_executor ConnLoop();
  // The runtime whose pool runs io; nullptr for an io_context of no runtime.
  static Runtime* Of(asio::execution_context& io);
  // Whether io is one of a runtime's loops.
  static bool IsLoop(asio::execution_context& io);
  // The shared runtime of the process, started on first use.
  static Runtime& Shared();

 private:
  // Lets the destructor destroy the pool's pending handlers while the loops still exist, as
  // those handlers may own sockets of a loop.
  struct Io : asio::io_context {
    using asio::io_context::io_context;
    using asio::execution_context::shutdown;
  };
  using Work = asio::executor_work_guard<asio::io_context::executor_type>;

  Io io_;
  unsigned n_;
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::atomic<unsigned> next_{0};
  std::vector<std::thread> threads_;
  std::vector<Work> work_;
  std::mutex mu_;
};

// Counts running tasks; Wait ends when none is left. A group given up on after a Wait with a
// limit may be destroyed while tasks still run: they end into a count of their own.
class TaskGroup {
 public:
  TaskGroup();
  // Starts task on ex; an exception escaping it is logged with name, never rethrown.
  void Spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name = "task");
  std::size_t Running() const { return st_->running.load(); }
  // Ends when no task runs (true) or after d (false).
  asio::awaitable<bool> Wait(Clock::duration d = Clock::duration::max());

 private:
  struct State {
    void Done();
    std::atomic<std::size_t> running{0};
    std::mutex mu;
    std::shared_ptr<Event> idle;
  };
  std::shared_ptr<State> st_;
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

// The executor for a connection whose handlers run per packet or per frame: one of the loops
// of ex's runtime, else a strand on ex's io_context (an io_context of no runtime, as some tests
// drive). A strand on the caller's own executor would nest the connection in it.
asio::any_io_executor ConnExecutor(const asio::any_io_executor& ex);
// Whether ex runs everything on one thread (a runtime's loop): such work needs no strand.
bool SingleThreaded(const asio::any_io_executor& ex);

// Awaits task on a strand of the caller's executor (or in place where that runs one thing at a
// time already). For tasks that race operations with awaitable operators (a || b): the side that
// ends first cancels the other, which on a pool may be finishing on another thread just then.
asio::awaitable<void> Serially(asio::awaitable<void> task);

}  // namespace engine::util
