#pragma once
// CameraDriver: the camera driver the SDK drives. Start brings up (once per process) the
// driver's HTTP service and the media engine, turns the platform's camera models into camera
// records and GB28181 settings, applies those settings five seconds later (ending the process
// when they must be re-read at start), and schedules the state jobs. Run turns platform commands
// into PTZ commands. Start/Reload run on the SDK's tasks, the jobs on the scheduler's, HTTP
// handlers on the server's: the camera map is guarded by camLock, the state maps are concurrent.
#include "models/models.h"
#include "sdk/driver/app.h"
#include "services/camera_backend.h"
#include "services/scheduler.h"

#include "engine/util/map.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace services {

using sdk::driver::App;
using sdk::driver::Json;

inline constexpr const char* VERSION = "v3.1.17";

class DriverServer;

// The GB28181 settings the models give, written as the plugin's YAML (keys in this order;
// empty optional keys left out).
struct GB28181Config {
  std::string realm;
  std::string sipip;
  std::string mediaip;
  std::string password;
  std::string serial;
  struct {
    std::string sip;
    std::string media;
  } port;

  std::string ToYaml() const;
};

// The configuration text with every "sippassword" value masked, for log lines.
std::string MaskPasswords(const std::string& config);

struct CameraDriverOptions {
  int httpPort = 0;  // the driver settings' http.port; 0 lets the system pick
  // How long a scheduler minute lasts (tests shorten it).
  std::chrono::nanoseconds minute = std::chrono::minutes(1);
  bool startEngine = true;                  // false: the caller runs the engine (tests)
  std::shared_ptr<CameraBackend> backend;   // none: the media server's GB28181 plugin
  std::function<void(int)> exit;            // ends the process; the default exits at once
  std::function<void(std::string_view)> print;  // standard output by default
  std::function<std::chrono::system_clock::time_point()> now;  // wall clock by default
  // Where the GB28181 plugin's settings are saved; empty: the engine's settings directory.
  std::string settingsFile;
  std::string devicesFile = "devices.json";
};

class CameraDriver : public sdk::driver::Driver {
 public:
  explicit CameraDriver(CameraDriverOptions opts = {});
  ~CameraDriver() override;

  asio::awaitable<engine::util::Result<Json>> BatchRun(App& app, sdk::driver::BatchCommand cmd) override;
  asio::awaitable<engine::util::Result<Json>> Debug(App& app, std::string data) override;
  asio::awaitable<Error> Reload(App& app, std::string config) override;
  asio::awaitable<engine::util::Result<Json>> Run(App& app, sdk::driver::Command cmd) override;
  asio::awaitable<engine::util::Result<std::string>> Schema(App& app) override;
  asio::awaitable<Error> Start(App& app, std::string config) override;
  asio::awaitable<Error> Stop(App& app) override;
  asio::awaitable<engine::util::Result<Json>> WriteTag(App& app, sdk::driver::Command cmd) override;

  // Camera models → camera records, per-model jobs and the GB28181 settings (none when no
  // model enables them; the error says why).
  std::pair<std::optional<GB28181Config>, Error> handleModels(App& app, const std::string& config);
  // The state jobs.
  asio::awaitable<void> updateDeviceStateFromVexa();
  asio::awaitable<void> checkCamStateOfModel(std::string name, std::map<std::string, std::string> checkMap);
  // Sends one PTZ command text to a camera's channel.
  asio::awaitable<Error> SendControl(std::string sipId, std::string channel, std::string cmd);

  // Read access for the HTTP service and tests.
  std::optional<models::Device> Camera(const std::string& id) const;
  size_t CameraCount() const;
  std::optional<std::string> ChannelState(const std::string& key) const { return channelStateFromVexa.Get(key); }
  std::optional<int> NodeState(const std::string& id) const { return nodeStateValueCache.Get(id); }
  int CameraSpeed() const { return cameraSpeed.load(); }
  CameraBackend& Backend() { return *backend_; }
  Scheduler* Jobs() { return C.get(); }
  DriverServer* Server() { return driverServer.get(); }
  // The port the HTTP service listens on, 0 until it does.
  uint16_t HttpPort() const { return http_port_.load(); }
  bool InitGb28181Config() const { return initGb28181Config.load(); }

  // The handle of the latest Start or Reload (or UseApp); none before the first. The jobs and the
  // HTTP service log and report through it.
  App* CurrentApp() const;
  void UseApp(App& app) { Dg = &app; }

 private:
  asio::awaitable<void> SettingsStep(std::optional<GB28181Config> rec, engine::util::Context life);
  asio::awaitable<void> ServeHTTP(engine::util::Context ctx, std::string addr);
  asio::awaitable<void> RunEngine(engine::util::Context ctx, std::function<void()> cancel);
  void Print(std::string_view line) const;

  CameraDriverOptions opts_;
  std::shared_ptr<CameraBackend> backend_;

  // The driver object's fields.
  std::atomic<App*> Dg{nullptr};
  mutable std::shared_mutex camLock;
  std::unique_ptr<Scheduler> C;
  std::once_flag httpSeverOnce;
  std::once_flag vexaOnce;
  std::mutex ctx_mu_;
  std::optional<engine::util::Context> ctx;
  std::function<void()> cancel;
  std::unique_ptr<DriverServer> driverServer;

  // One instance per process in the original layout; kept per driver here (one driver a process).
  std::map<std::string, models::Device> CameraMap;
  engine::util::Map<std::string, std::string> channelStateFromVexa;
  engine::util::Map<std::string, int> nodeStateValueCache;
  std::atomic<int> cameraSpeed{3};
  std::atomic<bool> initGb28181Config{false};
  std::atomic<bool> reload{false};
  std::once_flag upStats;

  std::atomic<uint16_t> http_port_{0};
  // Ends with the driver object: every task of the driver sleeps on it and checks it on waking.
  engine::util::Context life_ = engine::util::Context::Background().Child();
  engine::util::TaskGroup tasks_;
};

// Model and device tags merged by id: a device tag keeps its values and takes the model tag's
// fixed, mod, tagValue and range where it has none; model tags the device lacks are added.
std::vector<models::Tag> tagsMerge(const std::vector<models::Tag>& modelTags, const std::vector<models::Tag>& deviceTags);

// Channel key (device id ":" channel id) → state text, from one look at the registry.
std::map<std::string, std::string> ChannelStates(const std::vector<DeviceView>& devices,
                                                 std::chrono::system_clock::time_point now,
                                                 const sdk::logger::Logger& log);

// The 8-byte PTZ command of an op as 16 lower-case hex digits: four given bytes, speed twice, 0,
// checksum. speed_default is used when the op carries no speed value.
Result<std::string> buildPtzCmd(const models::Op& op, const uint8_t (&first)[4], int speed_default);
// Preset command: kind "set" (0x81), "del" (0x83) or anything else (call, 0x82).
Result<std::string> buildPresetCmd(std::string_view kind, const Json& value);

// The fixed configuration schema text.
const std::string& SchemaText();

}  // namespace services
