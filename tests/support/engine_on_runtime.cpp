#include "support/engine_on_runtime.h"

#include "engine/engine.h"
#include "engine/engine_state.h"
#include "engine/plugin_ops.h"
#include "engine/stream.h"
#include "support/http_client.h"
#include "support/ports.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

namespace testsupport {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
asio::awaitable<void> RunEngine(EngineServe serve, engine::util::Context ctx, std::string yaml,
                                std::filesystem::path dir, std::promise<engine::util::Error>& done) {
  if (serve) {
    done.set_value(co_await serve(std::move(ctx), std::move(yaml), std::move(dir)));
  } else {
    engine::ConfigInput in = engine::RawConfig{std::move(yaml)};
    done.set_value(co_await engine::Run(std::move(ctx), std::move(in)));
  }
}
// The engine listens before it starts its plugins, which register their routes in installation
// order: until then a request to a plugin's route meets the index page, with status 200. Waits
// until the index lists a route of the last installed plugin that has any (at most 5 s: that
// plugin may be disabled in this run).
void WaitPluginRoutes(uint16_t port) {
  std::string prefix;
  for (engine::Plugin* p : engine::PluginList()) {
    if (p->Config && !p->Config->APIs().empty()) prefix = "\n/" + engine::config::ToLower(p->Name) + "/";
  }
  if (prefix.empty()) return;
  WaitUntil([&] {
    auto r = Fetch("GET", port, "/", "", {}, 1s);
    return r && r->body.find(prefix) != std::string::npos;
  }, 5s);
}
}  // namespace

EngineOnRuntime::EngineOnRuntime(std::string yaml, const std::string& name, EngineOptions o) {
  dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  setenv("VEXA_SETTING_DIR", dir.c_str(), 1);
  port = FreePort();
  // The environment beats the settings text, so the listeners stay on free ports.
  setenv("GLOBAL_HTTP_LISTENADDR", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
  setenv("GLOBAL_HTTP_LISTENADDRTLS", o.tls ? ("127.0.0.1:" + std::to_string(FreePort())).c_str() : "", 1);
  if (o.prepare) o.prepare(dir);
  rt_.Start();
  tasks_.Spawn(rt_.executor(), RunEngine(std::move(o.serve), ctx_, std::move(yaml), dir, done_));
  up = WaitUntil([&] { return Fetch("GET", port, "/api/sysinfo", "", {}, 1s).has_value(); }, 15s);
  if (up) WaitPluginRoutes(port);
}

engine::util::Error EngineOnRuntime::Stop() {
  if (stopped_) return result_;
  stopped_ = true;
  // Streams still open when the engine stops would outlive its runtime.
  for (auto& s : engine::AllStreams().ToList()) s->Close();
  WaitUntil([] { return engine::AllStreams().Len() == 0; }, 5s);
  ctx_.Cancel();
  auto f = done_.get_future();
  if (f.wait_for(20s) == std::future_status::ready) result_ = f.get();
  engine::util::RunSync(tasks_.Wait(10s));
  rt_.Stop();
  return result_;
}

EngineOnRuntime::~EngineOnRuntime() {
  Stop();
  // IOs made later are children of the engine's context, which ended with Run.
  engine::EnginePlugin().Context = engine::util::Context::Background();
  // Run chose the level and the root logger from its settings; other tests expect the defaults.
  engine::log::SetLevel(engine::log::Level::Debug);
  engine::log::SetLocaleLogger(engine::log::Logger());
  // Saves scheduled later must not go to the runtime that is gone.
  {
    auto& st = engine::state::Get();
    std::lock_guard lk(st.mu);
    st.executor.reset();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  unsetenv("VEXA_SETTING_DIR");
  unsetenv("GLOBAL_HTTP_LISTENADDR");
  unsetenv("GLOBAL_HTTP_LISTENADDRTLS");
}

void EngineOnRuntime::Abort() {
  ADD_FAILURE() << "task on the engine runtime did not end";
  std::abort();
}

}  // namespace testsupport
