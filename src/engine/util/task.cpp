#include "engine/util/task.h"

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

Runtime::Runtime(unsigned threads) : n_(threads ? threads : std::max(1u, std::thread::hardware_concurrency())) {}

Runtime::~Runtime() { Stop(); }

void Runtime::Start() {
  std::lock_guard lk(mu_);
  if (!threads_.empty()) return;
  if (io_.stopped()) io_.restart();
  work_.emplace(io_.get_executor());
  for (unsigned i = 0; i < n_; ++i) threads_.emplace_back([this] { io_.run(); });
}

void Runtime::Stop() {
  std::lock_guard lk(mu_);
  work_.reset();
  io_.stop();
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

TaskGroup::TaskGroup() : idle_(Event::Create()) { idle_->Set(); }

void TaskGroup::Spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name) {
  {
    std::lock_guard lk(mu_);
    if (running_.fetch_add(1) == 0) idle_ = Event::Create();
  }
  asio::co_spawn(ex, std::move(task), [this, name = std::move(name)](std::exception_ptr e) {
    LogEscaped(name, e);
    Done();
  });
}

void TaskGroup::Done() {
  std::shared_ptr<Event> ev;
  {
    std::lock_guard lk(mu_);
    if (running_.fetch_sub(1) == 1) ev = idle_;
  }
  if (ev) ev->Set();
}

asio::awaitable<bool> TaskGroup::Wait(Clock::duration d) {
  std::shared_ptr<Event> ev;
  {
    std::lock_guard lk(mu_);
    ev = idle_;
  }
  if (d == Clock::duration::max()) co_return co_await ev->Wait();
  co_return co_await ev->WaitFor(d);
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
