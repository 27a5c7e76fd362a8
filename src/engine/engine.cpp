/*
 * Holds the process-wide engine state and the accessors around it. The getters lock State::mu and
 * return copies, so callers never keep a reference into guarded data. The engine's settings record
 * and its plugin record are built on first use, the plugin on top of the settings. PostEvent
 * passes events to the bus found in that state, and reports false when there is none.
 */
#include "engine/engine.h"

#include "engine/engine_state.h"
#include "engine/executor.h"
#include "engine/util/task.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace engine {

namespace state {
State& Get() {
  static State s;
  return s;
}

asio::any_io_executor Executor() {
  auto& st = Get();
  std::lock_guard lk(st.mu);
  if (st.executor) return *st.executor;
  return util::Runtime::Shared().executor();
}

// Has a mutex of its own, so opening an output does not hold up readers of State. The old output
// is removed before the new one is added, so a failed switch leaves none.
void SetLogOutput(const std::string& where) {
  static std::mutex mu;
  static std::string current;
  static std::optional<uint64_t> id;
  std::lock_guard lk(mu);
  // A target that failed to open has no id, so asking for it again retries instead of returning
  // here.
  if (where == current && (id || where.empty())) return;
  if (id) log::MultipleWriter::Global().Remove(*id);
  id.reset();
  current = where;
  if (where.empty()) return;
  auto added = log::AddOutput(where);
  if (added) {
    id = *added;
  } else {
    log::LocaleLogger().Error("log output", {log::Str("output", where), log::Err(added.error())});
  }
}
}  // namespace state

namespace {
constexpr const char* kEngineVersion = "v1.0.0";

std::string ReadExecPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  // On failure the path is empty, which makes ExecDir empty and SettingDir the relative ".vexa".
  return ec ? std::string() : p.string();
}
}  // namespace

const std::string& ExecPath() {
  static const std::string p = ReadExecPath();
  return p;
}

const std::string& ExecDir() {
  static const std::string d = std::filesystem::path(ExecPath()).parent_path().string();
  return d;
}

std::string SettingDir() {
  const char* env = std::getenv("VEXA_SETTING_DIR");
  // A variable that is set but empty counts as unset.
  if (env && *env) return env;
  return (std::filesystem::path(ExecDir()) / ".vexa").string();
}

std::string ConfigRaw() {
  auto& st = state::Get();
  std::lock_guard lk(st.mu);
  return st.configRaw;
}

asio::any_io_executor Executor() { return state::Executor(); }

std::vector<std::string> APIList() {
  auto& st = state::Get();
  std::lock_guard lk(st.mu);
  return st.apiList;
}

SysInfoRecord SysInfo() {
  auto& st = state::Get();
  std::lock_guard lk(st.mu);
  return st.sysInfo;
}

// The record is never deleted, so references to it stay valid while other statics are destroyed at
// exit.
GlobalConfig& EngineConfig() {
  static GlobalConfig* g = [] {
    auto* c = new GlobalConfig();
    config::ApplyDefaults(*c);
    c->InitDefaultHttp();
    return c;
  }();
  return *g;
}

Plugin& EnginePlugin() {
  static Plugin* p = [] {
    auto* e = new Plugin();
    GlobalConfig& g = EngineConfig();
    e->Name = "Global";
    e->Version = kEngineVersion;
    e->Config = &g;
    e->parse_ = [&g](config::Config& c, std::vector<std::string> prefix) { c.Parse(g, std::move(prefix)); };
    // This copy is what reset_ goes back to. It is taken on the first call, so settings changed
    // before then would become part of the reset state.
    auto installed = std::make_shared<GlobalConfig>(g);
    e->reset_ = [&g, installed] {
      g = *installed;
      // The assignment overwrote what InitDefaultHttp had set up in g, so it runs again on g
      // itself.
      g.InitDefaultHttp();
    };
    detail::CapabilityFinder f{*e};
    g.visit(f);
    return e;
  }();
  return *p;
}

// Acts on UpdateConfig alone; an unchanged target that is already open costs only a comparison in
// SetLogOutput.
void GlobalConfig::OnEvent(const Event& e) {
  // The remote console link is not part of this engine; its report stream never opens.
  if (e.As<UpdateConfig>()) state::SetLogOutput(config::Snapshot(LogOutput));
}

// The names are plain strings, separate from the method pointers: renaming a method leaves its
// entry's name as it was.
std::vector<API> GlobalConfig::APIs() {
  return {MakeAPI("ServeHTTP", this, &GlobalConfig::ServeHTTP),
          MakeAPI("API_summary", this, &GlobalConfig::API_summary),
          MakeAPI("API_plugins", this, &GlobalConfig::API_plugins),
          MakeAPI("API_sysInfo", this, &GlobalConfig::API_sysInfo),
          MakeAPI("API_getConfig", this, &GlobalConfig::API_getConfig),
          MakeAPI("API_modifyConfig", this, &GlobalConfig::API_modifyConfig),
          MakeAPI("API_updateConfig", this, &GlobalConfig::API_updateConfig),
          MakeAPI("API_stream", this, &GlobalConfig::API_stream),
          MakeAPI("API_closeStream", this, &GlobalConfig::API_closeStream),
          MakeAPI("API_list_pull", this, &GlobalConfig::API_list_pull),
          MakeAPI("API_list_push", this, &GlobalConfig::API_list_push),
          MakeAPI("API_stop_push", this, &GlobalConfig::API_stop_push),
          MakeAPI("API_stop_subscribe", this, &GlobalConfig::API_stop_subscribe),
          MakeAPI("API_replay_rtpdump", this, &GlobalConfig::API_replay_rtpdump),
          MakeAPI("API_replay_ts", this, &GlobalConfig::API_replay_ts),
          MakeAPI("API_replay_mp4", this, &GlobalConfig::API_replay_mp4)};
}

asio::awaitable<bool> PostEvent(EventPtr e) {
  std::shared_ptr<util::SafeChan<EventPtr>> bus;
  {
    auto& st = state::Get();
    std::lock_guard lk(st.mu);
    // The copied pointer keeps the channel alive while Send waits. The lock ends with this block,
    // since a mutex held across co_await would block other users of the state and might be
    // released on another thread.
    bus = st.bus;
  }
  if (!bus) co_return false;
  co_return co_await bus->Send(std::move(e));
}

util::Error CreateShutdownScript() {
  const char* path = "shutdown.bat";
  std::ofstream f(path, std::ios::trunc);
  if (!f) return util::Error("open shutdown.bat: permission denied");
  f << "taskkill /pid " << getpid() << "  -t  -f";
  // Closing flushes the buffered text, so the check below also catches a write that fails only
  // then, as on a full disk.
  f.close();
  if (!f) return util::Error("write shutdown.bat failed");
  chmod(path, 0755);
  return {};
}

}  // namespace engine
