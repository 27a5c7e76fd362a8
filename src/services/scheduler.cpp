#include "services/scheduler.h"

#include <fmt/format.h>

namespace services {

Scheduler::Scheduler(asio::any_io_executor ex, std::string zone, std::chrono::nanoseconds minute)
    : ex_(std::move(ex)), zone_(std::move(zone)), minute_(minute) {}

// Waits for the job loops, which end at once after Stop (a job still running finishes first).
Scheduler::~Scheduler() {
  Stop();
  Clear();
  engine::util::RunSync(tasks_->Wait(std::chrono::seconds(10)));
}

void Scheduler::StartAsync() {
  std::lock_guard lk(mu_);
  if (run_) return;
  run_ = engine::util::Context::Background().Child();
  for (auto& e : jobs_) Launch(e, *run_);
}

Error Scheduler::EveryMinutes(double n, std::string name, Job job) {
  if (!(n > 0)) return Error(fmt::format("the job {} needs a period above 0, got {}", name, n));
  auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(minute_ * n);
  auto e = std::make_shared<Entry>(Entry{std::move(name), period, std::move(job)});
  std::lock_guard lk(mu_);
  jobs_.push_back(e);
  if (run_) Launch(e, *run_);
  return {};
}

void Scheduler::Stop() {
  std::lock_guard lk(mu_);
  if (run_) run_->Cancel();
  run_.reset();
}

void Scheduler::Clear() {
  std::lock_guard lk(mu_);
  for (auto& e : jobs_) e->ctx.Cancel();
  jobs_.clear();
}

bool Scheduler::IsRunning() const {
  std::lock_guard lk(mu_);
  return run_.has_value();
}

size_t Scheduler::Len() const {
  std::lock_guard lk(mu_);
  return jobs_.size();
}

void Scheduler::Launch(const std::shared_ptr<Entry>& e, const engine::util::Context& run) {
  // The loop ends with the run (Stop) or with its job (Clear), whichever comes first.
  auto ctx = run.Child();
  auto reg = std::make_shared<engine::util::Context::Registration>(e->ctx.OnCancel([ctx] { ctx.Cancel(); }));
  tasks_->Spawn(
      ex_,
      [](std::shared_ptr<Entry> e, engine::util::Context ctx,
         std::shared_ptr<engine::util::Context::Registration> reg) -> asio::awaitable<void> {
        co_await Loop(std::move(e), std::move(ctx));
        reg->Reset();
      }(e, ctx, reg),
      "job " + e->name);
}

asio::awaitable<void> Scheduler::Loop(std::shared_ptr<Entry> e, engine::util::Context ctx) {
  using Clock = engine::util::Clock;
  auto next = Clock::now();
  while (!ctx.Done()) {
    co_await e->job();
    if (ctx.Done()) break;
    next += e->period;
    auto now = Clock::now();
    // Singleton mode: ticks that passed while the run went on are skipped.
    while (next <= now) next += e->period;
    if (!co_await ctx.Sleep(next - now)) break;
  }
}

}  // namespace services
