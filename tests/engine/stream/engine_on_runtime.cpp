#include "engine/stream/engine_on_runtime.h"

#include "engine/engine.h"
#include "engine/engine_state.h"
#include "engine/plugin_ops.h"
#include "engine/stream.h"
#include "support/http_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

namespace streamtest {

namespace asio = boost::asio;
using namespace std::chrono_literals;

EngineOnRuntime::EngineOnRuntime(std::string yaml, const std::string& name) {
  dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  setenv("VEXA_SETTING_DIR", dir.c_str(), 1);
  port = testsupport::FreePort();
  // The environment beats the settings text, so the listener stays on a free port.
  setenv("GLOBAL_HTTP_LISTENADDR", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
  setenv("GLOBAL_HTTP_LISTENADDRTLS", "", 1);
  rt_.Start();
  tasks_.Spawn(rt_.executor(), [](engine::util::Context c, std::string conf, std::promise<engine::util::Error>& done) -> asio::awaitable<void> {
    engine::ConfigInput in = engine::RawConfig{conf};
    done.set_value(co_await engine::Run(c, std::move(in)));
  }(ctx_, std::move(yaml), done_));
  up = testsupport::WaitFor([&] { return testsupport::Fetch("GET", port, "/api/sysinfo", "", {}, 1s).has_value(); }, 10s);
}

EngineOnRuntime::~EngineOnRuntime() {
  // Streams still open when the engine stops would outlive its runtime.
  for (auto& s : engine::AllStreams().ToList()) s->Close();
  testsupport::WaitFor([] { return engine::AllStreams().Len() == 0; }, 5s);
  ctx_.Cancel();
  done_.get_future().wait_for(20s);
  engine::util::RunSync(tasks_.Wait(10s));
  rt_.Stop();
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

}  // namespace streamtest
