#pragma once
// Scheduler: the driver's job scheduler. Each job runs every N minutes in singleton mode (a run
// never starts while its previous run is still going; missed ticks are skipped), as a task on
// the given executor. Jobs added before StartAsync wait for it; jobs added while it runs start
// at once. Every method may be called from any task.
#include "engine/util/context.h"
#include "engine/util/task.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace services {

namespace asio = boost::asio;
using engine::util::Error;

class Scheduler {
 public:
  using Job = std::function<asio::awaitable<void>()>;

  // zone is the time zone the schedule is read in; minute is how long a minute lasts (tests
  // shorten it).
  Scheduler(asio::any_io_executor ex, std::string zone, std::chrono::nanoseconds minute = std::chrono::minutes(1));
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts running the jobs (a running scheduler is left as it is). The first run of each job
  // is at once.
  void StartAsync();
  // Adds a job run every n minutes; refused when n is not above 0.
  Error EveryMinutes(double n, std::string name, Job job);
  // Stops running jobs (they stay registered; a run under way finishes).
  void Stop();
  // Removes every job.
  void Clear();

  bool IsRunning() const;
  size_t Len() const;
  const std::string& Location() const { return zone_; }

 private:
  struct Entry {
    std::string name;
    std::chrono::nanoseconds period;
    Job job;
    engine::util::Context ctx = engine::util::Context::Background().Child();
  };
  void Launch(const std::shared_ptr<Entry>& e, const engine::util::Context& run);
  static asio::awaitable<void> Loop(std::shared_ptr<Entry> e, engine::util::Context ctx);

  asio::any_io_executor ex_;
  std::string zone_;
  std::chrono::nanoseconds minute_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Entry>> jobs_;
  std::optional<engine::util::Context> run_;
  std::shared_ptr<engine::util::TaskGroup> tasks_ = std::make_shared<engine::util::TaskGroup>();
};

}  // namespace services
