/*
 * Runs the driver's life cycle. Start probes the settings file, publishes the app handle and a run
 * context, starts HTTP and the engine once, then reads the camera models and sets up the delayed
 * settings step and the state job. SettingsStep applies the settings and, after a first start or a
 * reload, ends the process. Reload empties the camera map and the node states and goes through
 * Start again. The HTTP, engine and settings tasks belong to tasks_, which the destructor waits
 * for.
 */
#include "services/camera_driver.h"

#include "engine/engine.h"
#include "engine/http/server.h"
#include "media_server/media_server.h"
#include "services/driver_server.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace services {

namespace fs = std::filesystem;
using engine::util::Context;

CameraDriver::CameraDriver(CameraDriverOptions opts) : opts_(std::move(opts)) {
  backend_ = opts_.backend ? opts_.backend : MediaServerBackend();
  if (!opts_.exit) opts_.exit = sdk::logger::Logger::ExitProcess;
}

// Only tests end a driver object (the process ends through exit): its tasks see life_ end and
// stop before the object goes.
CameraDriver::~CameraDriver() {
  // life_ ends first so that sleeping tasks wake and return, then the scheduler goes, then ctx is
  // cancelled for the HTTP and engine tasks. Only after these signals is the wait of up to ten
  // seconds useful.
  life_.Cancel();
  C.reset();
  {
    std::lock_guard lk(ctx_mu_);
    if (ctx) ctx->Cancel();
  }
  engine::util::RunSync(tasks_.Wait(std::chrono::seconds(10)));
}

App* CameraDriver::CurrentApp() const { return Dg.load(); }

void CameraDriver::Print(std::string_view line) const {
  if (opts_.print) {
    opts_.print(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

asio::awaitable<Error> CameraDriver::Start(App& app, std::string config) {
  auto& log = app.GetLogger();
  auto ex = co_await asio::this_coro::executor;

  // 1. Only "does not exist" counts as absent: any other outcome of the probe is a file.
  std::string settings = opts_.settingsFile.empty() ? engine::SettingDir() + "/gb28181.yaml" : opts_.settingsFile;
  std::error_code ec;
  auto st = fs::status(settings, ec);
  // Recorded now because SettingsStep needs it seconds later, when the file may already have been
  // written.
  if (st.type() == fs::file_type::not_found) initGb28181Config = true;

  // 2.
  std::error_code rm;
  // remove returns false for a missing file as well as for a failure; rm tells them apart. Start
  // goes on in both cases.
  if (!fs::remove(opts_.devicesFile, rm) && rm && rm != std::errc::no_such_file_or_directory) {
    log.Error("删除devices.json错误");
  }

  // 3. The configuration may carry the device password: it is logged masked.
  log.Info(fmt::format("通用摄像头驱动配置:{}", MaskPasswords(config)));

  // 4.
  Dg = &app;
  Context run_ctx = Context::Background();
  {
    std::lock_guard lk(ctx_mu_);
    ctx = Context::Background().Child();
    auto c = *ctx;
    // The lambda holds its own copy of the context, so it stays valid when a later Start replaces
    // ctx.
    cancel = [c] { c.Cancel(); };
    run_ctx = *ctx;
  }

  // 5.
  std::call_once(httpSeverOnce, [&] {
    // The server object and its routes must exist before ServeHTTP is spawned, as that task asks
    // driverServer for its handler.
    driverServer = std::make_unique<DriverServer>(std::make_unique<engine::http::Router>(), this);
    if (auto err = driverServer->Router()) {
      log.Error(fmt::format("web服务器启动失败:{}", err.text()));
      return;
    }
    std::string addr = fmt::format("{}:{}", "0.0.0.0", opts_.httpPort);
    tasks_.Spawn(ex, ServeHTTP(run_ctx, addr), "driver http");
  });

  // 6. Schedules in this driver are minute periods, which read the same in every zone.
  if (!C) C = std::make_unique<Scheduler>(ex, "Local", opts_.minute);
  C->StartAsync();

  // 7.
  std::call_once(vexaOnce, [&] {
    if (!opts_.startEngine) return;
    std::function<void()> c;
    {
      std::lock_guard lk(ctx_mu_);
      c = cancel;
    }
    tasks_.Spawn(ex, RunEngine(run_ctx, c), "media server");
  });

  // 8.
  auto [rec, err] = handleModels(app, config);
  if (err) log.Info("解析models配置错误:" + err.text());

  // 9.
  tasks_.Spawn(ex, SettingsStep(rec, life_), "gb28181 settings");

  // 10.
  std::call_once(upStats, [&] {
    if (auto e = C->EveryMinutes(1, "updateDeviceStateFromVexa", [this] { return updateDeviceStateFromVexa(); })) {
      log.Error(fmt::format("从vexa获取状态定时任务启动失败:{}", e.text()));
    }
  });
  co_return Error();
}

// One-shot per Start; a later Start does not cancel it.
asio::awaitable<void> CameraDriver::SettingsStep(std::optional<GB28181Config> rec, Context life) {
  if (!co_await life.Sleep(std::chrono::seconds(5))) co_return;
  App* app = CurrentApp();
  // Without a record the text is a YAML null, which ModifyConfig accepts without changing a
  // setting.
  std::optional<std::string> yaml = rec ? rec->ToYaml() : std::string("null\n");
  if (auto err = driverServer ? driverServer->ModifyConfig("GB28181", yaml) : Error("app == nil")) {
    if (app) app->GetLogger().Error("ModifyConfig:" + err.text());
  }
  const char* line = nullptr;
  // A missing settings file takes precedence over a reload. With neither, the process keeps
  // running; otherwise it ends about seven seconds after Start, five before the settings are
  // applied and two after.
  if (initGb28181Config) line = "初始化gb28181配置,驱动重启";
  else if (reload) line = "重启gb28181配置,驱动重启";
  if (!line) co_return;
  Print(line);
  // Outlasts the engine's one-second delayed save, so the file holds the new settings.
  if (!co_await life.Sleep(std::chrono::seconds(2))) co_return;
  opts_.exit(0);
}

asio::awaitable<void> CameraDriver::ServeHTTP(Context ctx, std::string addr) {
  if (App* app = CurrentApp()) app->GetLogger().Info(fmt::format("HTTP server is running at {}.", addr));
  engine::http::ServerOptions o;
  o.addr = addr;
  // Gives HttpPort the real port, which matters when httpPort is 0 and the system picks one.
  o.on_listen = [this](uint16_t port) { http_port_ = port; };
  auto err = co_await engine::http::Serve(ctx, o, driverServer->Handler());
  // Only a failure ends the process; a server that finishes without an error just ends this task.
  if (err) {
    if (App* app = CurrentApp()) app->GetLogger().Error(fmt::format("HTTP server stopped: {}", err.text()));
    opts_.exit(1);
  }
}

asio::awaitable<void> CameraDriver::RunEngine(Context ctx, std::function<void()> c) {
  co_await media_server::NewMediaServer(ctx, std::move(c));
}

asio::awaitable<Error> CameraDriver::Stop(App&) {
  {
    std::lock_guard lk(ctx_mu_);
    if (cancel) cancel();
  }
  if (C) {
    C->Stop();
    C->Clear();
  }
  co_return Error();
}

asio::awaitable<Error> CameraDriver::Reload(App& app, std::string config) {
  app.GetLogger().Info("reload");
  Dg = &app;
  if (C) {
    C->Stop();
    C->Clear();
  }
  {
    std::unique_lock lk(camLock);
    CameraMap.clear();
  }
  nodeStateValueCache.Clear();
  // Makes the SettingsStep that Start spawns end the process once the new settings are applied.
  reload = true;
  co_return co_await Start(app, std::move(config));
}

asio::awaitable<engine::util::Result<std::string>> CameraDriver::Schema(App& app) {
  app.GetLogger().Debug("读取Schema");
  co_return SchemaText();
}

asio::awaitable<engine::util::Result<Json>> CameraDriver::BatchRun(App&, sdk::driver::BatchCommand) { co_return Json(); }

asio::awaitable<engine::util::Result<Json>> CameraDriver::WriteTag(App& app, sdk::driver::Command) {
  app.GetLogger().Warn("未实现WriteTag");
  co_return Json();
}

asio::awaitable<engine::util::Result<Json>> CameraDriver::Debug(App&, std::string) { co_return Json("implement me"); }

// Returns a copy taken under the shared lock, so callers can hold the record across a co_await
// while Reload clears the map.
std::optional<models::Device> CameraDriver::Camera(const std::string& id) const {
  std::shared_lock lk(camLock);
  auto it = CameraMap.find(id);
  if (it == CameraMap.end()) return std::nullopt;
  return it->second;
}

size_t CameraDriver::CameraCount() const {
  std::shared_lock lk(camLock);
  return CameraMap.size();
}

}  // namespace services
