#include "engine/util/task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sched.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

namespace engine::util {

namespace {
void LogEscaped(const std::string& name, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "task %s ended by exception: %s\n", name.c_str(), ex.what());
  } catch (...) {
    std::fprintf(stderr, "task %s ended by unknown exception\n", name.c_str());
  }
}
}  // namespace

namespace {
// Ties an io_context to the runtime that runs it.
struct RuntimeRef : asio::execution_context::service {
  static asio::execution_context::id id;
  explicit RuntimeRef(asio::execution_context& owner, Runtime* r = nullptr) : service(owner), rt(r) {}
  void shutdown() override {}
  Runtime* rt;
};
asio::execution_context::id RuntimeRef::id;

// Marks an io_context as one of a runtime's loops.
struct LoopMark : asio::execution_context::service {
  static asio::execution_context::id id;
  explicit LoopMark(asio::execution_context& owner) : service(owner) {}
  void shutdown() override {}
};
asio::execution_context::id LoopMark::id;

// How long a busy loop lets readiness gather before it handles the next batch. A camera sends
// a frame as a burst of small packets; handled as each landed, every packet cost a wake-up and
// a read, and with the loop's thread mostly asleep its events seldom came in batches. It
// delays a packet by at most this much.
constexpr auto kGather = std::chrono::milliseconds(4);

void RunLoop(asio::io_context& loop) {
  // Idle: block until something is ready. Busy: gather, then run all that is ready.
  while (loop.run_one() > 0) {
    do {
      std::this_thread::sleep_for(kGather);
    } while (loop.poll() > 0);
  }
}
}  // namespace

unsigned UsableCores() {
  // The cores this process may run on: a process pinned to a few cores of a large host (taskset,
  // a cpuset) would otherwise run a thread, and keep an allocator arena, for every core there is.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return unsigned(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

Runtime::Runtime(unsigned threads) : n_(threads ? threads : UsableCores()) {
  asio::make_service<RuntimeRef>(io_, this);
  // Fewer loops than pool threads: a loop that serves more connections finds more of them
  // ready at each turn (at 200 cameras two loops on two cores cost a fifth more than one).
  // Concurrency hint 1: each loop is run by one thread only.
  for (unsigned i = 0; i < std::max(1u, n_ / 4); ++i) {
    loops_.push_back(std::make_unique<asio::io_context>(1));
    asio::make_service<LoopMark>(*loops_.back());
  }
}

Runtime::~Runtime() {
  Stop();
  io_.shutdown();
  loops_.clear();
}

Runtime* Runtime::Of(asio::execution_context& io) {
  return asio::has_service<RuntimeRef>(io) ? asio::use_service<RuntimeRef>(io).rt : nullptr;
}

bool Runtime::IsLoop(asio::execution_context& io) { return asio::has_service<LoopMark>(io); }

asio::any_io_executor Runtime::ConnLoop() {
  return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->get_executor();
}

void Runtime::Start() {
  std::lock_guard lk(mu_);
  if (!threads_.empty()) return;
  if (io_.stopped()) io_.restart();
  work_.emplace_back(io_.get_executor());
  for (unsigned i = 0; i < n_; ++i) threads_.emplace_back([this] { io_.run(); });
  for (auto& loop : loops_) {
    if (loop->stopped()) loop->restart();
    work_.emplace_back(loop->get_executor());
    threads_.emplace_back([l = loop.get()] { RunLoop(*l); });
  }
}

void Runtime::Stop() {
  std::lock_guard lk(mu_);
  work_.clear();
  io_.stop();
  for (auto& loop : loops_) loop->stop();
  for (auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  threads_.clear();
}

Runtime& Runtime::Shared() {
  static Runtime rt;
  rt.Start();
  return rt;
}

TaskGroup::TaskGroup() : st_(std::make_shared<State>()) {
  st_->idle = Event::Create();
  st_->idle->Set();
}

void TaskGroup::Spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name) {
  {
    std::lock_guard lk(st_->mu);
    if (st_->running.fetch_add(1) == 0) st_->idle = Event::Create();
  }
  asio::co_spawn(ex, std::move(task), [st = st_, name = std::move(name)](std::exception_ptr e) {
    LogEscaped(name, e);
    st->Done();
  });
}

void TaskGroup::State::Done() {
  std::shared_ptr<Event> ev;
  {
    std::lock_guard lk(mu);
    if (running.fetch_sub(1) == 1) ev = idle;
  }
  if (ev) ev->Set();
}

asio::awaitable<bool> TaskGroup::Wait(Clock::duration d) {
  std::shared_ptr<Event> ev;
  {
    std::lock_guard lk(st_->mu);
    ev = st_->idle;
  }
  if (d == Clock::duration::max()) co_return co_await ev->Wait();
  co_return co_await ev->WaitFor(d);
}

namespace {
using PlainIo = asio::io_context::executor_type;
using TrackedIo = std::decay_t<decltype(asio::require(std::declval<PlainIo>(), asio::execution::outstanding_work.tracked))>;

// The io_context whose own executor ex is, nullptr for a strand or another executor.
asio::io_context* OwnContextOf(const asio::any_io_executor& ex) {
  if (auto* e = ex.target<PlainIo>()) return &e->context();
  if (auto* e = ex.target<TrackedIo>()) return &e->context();
  return nullptr;
}

// The io_context under ex, looking through strands.
asio::io_context* IoContextOf(const asio::any_io_executor& ex, int depth = 0) {
  if (auto* io = OwnContextOf(ex)) return io;
  if (auto* s = ex.target<asio::strand<PlainIo>>()) return &s->get_inner_executor().context();
  auto* s = ex.target<asio::strand<asio::any_io_executor>>();
  return s && depth < 8 ? IoContextOf(s->get_inner_executor(), depth + 1) : nullptr;
}
}  // namespace

asio::any_io_executor ConnExecutor(const asio::any_io_executor& ex) {
  if (auto* io = IoContextOf(ex)) {
    if (Runtime::IsLoop(*io)) return io->get_executor();
    if (auto* rt = Runtime::Of(*io)) return rt->ConnLoop();
    return asio::make_strand(io->get_executor());
  }
  return asio::make_strand(ex);
}

bool SingleThreaded(const asio::any_io_executor& ex) {
  // Only the loop's own executor: a strand's work may move between threads of a pool, and a
  // strand on a loop is serial anyway.
  auto* io = OwnContextOf(ex);
  return io && Runtime::IsLoop(*io);
}

asio::awaitable<void> Serially(asio::awaitable<void> task) {
  auto ex = co_await asio::this_coro::executor;
  if (SingleThreaded(ex) || ex.target<asio::strand<asio::io_context::executor_type>>() ||
      ex.target<asio::strand<asio::any_io_executor>>()) {
    co_await std::move(task);
    co_return;
  }
  auto serial = asio::co_spawn(asio::make_strand(ex), std::move(task), asio::use_awaitable);
  co_await std::move(serial);
}

void SpawnDetached(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name) {
  asio::co_spawn(ex, std::move(task), [name = std::move(name)](std::exception_ptr e) { LogEscaped(name, e); });
}

void RunSync(asio::awaitable<void> task) {
  // A task of another thread that completes into this context (an event set from a pool thread)
  // can still be inside the wake-up call when our task has ended and we returned: the context
  // therefore outlives the call, one per thread and nesting depth.
  thread_local std::vector<std::unique_ptr<asio::io_context>> contexts;
  thread_local size_t depth = 0;
  if (contexts.size() <= depth) contexts.push_back(std::make_unique<asio::io_context>());
  asio::io_context& io = *contexts[depth];
  io.restart();
  ++depth;
  struct Leave {
    size_t& d;
    ~Leave() { --d; }
  } leave{depth};
  std::exception_ptr err;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { err = e; });
  io.run();
  if (err) std::rethrow_exception(err);
}

}  // namespace engine::util
