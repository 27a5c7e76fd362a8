// The driver's state jobs at scale: 1,000 registered devices × 4 channels, one camera per channel
// in one model. A round is one refresh plus one model check, reported as process CPU time per round
// (the refresh's two-second wait for catalog answers is idle and costs none), with the points each
// round wrote. After the first round every camera is offline and unchanged: later rounds must
// write nothing.
#include "services/camera_driver.h"

#include "engine/util/task.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <sys/resource.h>

namespace {

using services::DeviceView;
using Json = nlohmann::ordered_json;

constexpr int kDevices = 1000, kChannels = 4;

std::string Id(int kind, int n) { return fmt::format("3402000000{}{:07}", kind, n); }

class Registry : public services::CameraBackend {
 public:
  std::vector<DeviceView> devices;
  std::vector<DeviceView> Devices() override { return devices; }
  boost::asio::awaitable<void> CatalogAll() override { co_return; }
  boost::asio::awaitable<std::optional<int>> Control(std::string, std::string, std::string) override { co_return 200; }
};

class CountingApp : public sdk::driver::App {
 public:
  CountingApp() : api_("http", "127.0.0.1", 9, "p", "", "", std::make_shared<sdk::logger::Logger>()) {
    log_.SetSink([](std::string_view) {});
  }
  sdk::api::Client& ApiClient() override { return api_; }
  sdk::logger::Logger& GetLogger() override { return log_; }
  void LogDebug(std::string, Json) override {}
  void LogError(std::string, Json) override {}
  void LogInfo(std::string, Json) override {}
  void LogWarn(std::string, Json) override {}
  boost::asio::awaitable<engine::util::Error> RunLog(sdk::driver::Log) override { co_return engine::util::Error(); }
  boost::asio::awaitable<engine::util::Error> UpdateNode(std::string, std::map<std::string, Json>) override {
    co_return engine::util::Error();
  }
  boost::asio::awaitable<engine::util::Error> WriteEvent(sdk::driver::Event) override { co_return engine::util::Error(); }
  boost::asio::awaitable<engine::util::Error> WritePoints(sdk::driver::Point) override {
    points++;
    co_return engine::util::Error();
  }
  void Start(sdk::driver::Driver&, std::vector<sdk::driver::Handler*>) override {}
  std::atomic<int64_t> points{0};

 private:
  sdk::api::Client api_;
  sdk::logger::Logger log_;
};

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_StateRound(benchmark::State& state) {
  auto registry = std::make_shared<Registry>();
  Json devices = Json::array();
  std::map<std::string, std::string> checkMap;
  for (int d = 0; d < kDevices; ++d) {
    DeviceView v{Id(132, d), "ONLINE", std::chrono::system_clock::now(), {}};
    for (int c = 0; c < kChannels; ++c) {
      std::string ch = Id(131, d * kChannels + c);
      // Offline channels: after the first round nothing changes and nothing is reported.
      v.channels.push_back({ch, "OFF"});
      std::string cam = fmt::format("cam-{}-{}", d, c);
      devices.push_back(Json{{"id", cam},
                             {"device", {{"tags", Json::array({Json{{"id", "state"}, {"name", "state"}}})},
                                         {"settings", {{"sipId", v.id}, {"sipChannel", ch}}}}}});
      checkMap[cam] = v.id + ":" + ch;
    }
    registry->devices.push_back(std::move(v));
  }
  Json models = Json::array({Json{{"name", "m"}, {"device", {{"settings", {{"enableconfig", true}}}}}, {"devices", devices}}});
  CountingApp app;
  services::CameraDriverOptions o;
  o.backend = registry;
  o.startEngine = false;
  services::CameraDriver driver(o);
  driver.handleModels(app, models.dump());
  driver.UseApp(app);
  auto round = [&] {
    engine::util::RunSync(driver.updateDeviceStateFromVexa());
    engine::util::RunSync(driver.checkCamStateOfModel("m", checkMap));
  };
  round();  // unknown → offline: the cache fills, nothing is reported
  int64_t before = app.points;
  double cpu = 0;
  int rounds = 0;
  for (auto _ : state) {
    double t0 = CpuSeconds();
    round();
    cpu += CpuSeconds() - t0;
    rounds++;
  }
  state.counters["cpu_ms_per_round"] = rounds ? cpu * 1000 / rounds : 0;
  state.counters["points_per_round"] = rounds ? double(app.points - before) / rounds : 0;
  state.counters["cameras"] = kDevices * kChannels;
}
BENCHMARK(BM_StateRound)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
