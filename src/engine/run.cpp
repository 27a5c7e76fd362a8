/*
 * Brings the engine up from its configuration, keeps it running until the context ends, then winds
 * it down. Settings are layered in a fixed order: the engine's own tree first, then each plugin's,
 * which draws on the engine's. Assign adds the saved modifications, registers handlers and starts
 * a plugin's listeners as tasks in one TaskGroup. Afterwards Run stays in DeliverEvents, which
 * passes bus events to plugins and engine in turn. State that other tasks read (executor, bus, raw
 * configuration) is written under the state mutex.
 */
#include "engine/common/track.h"
#include "engine/config/codec.h"
#include "engine/config/tcp.h"
#include "engine/engine_state.h"
#include "engine/http/tls.h"
#include "engine/lang/lang.h"
#include "engine/util/bytes_pool.h"
#include "engine/util/rtp_reorder.h"
#include "engine/util/task.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sstream>

namespace engine {

namespace {
namespace fs = std::filesystem;
constexpr auto kSlowEvent = std::chrono::milliseconds(100);
const char* const kMergeConfigs[] = {"Publish", "Subscribe", "HTTP"};

// The first non-loopback IPv4 address in interface order, or an empty string when there is none or
// the listing fails.
std::string LocalIP() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string out;
  for (ifaddrs* i = list; i && out.empty(); i = i->ifa_next) {
    // getifaddrs may list an interface without an address, so the null test must precede the
    // family test.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if (!inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) continue;
    if (std::string_view(buf).starts_with("127.")) continue;
    out = buf;
  }
  // The list is freed after the loop, which has no early return; buf was copied into out, so the
  // result doesn't depend on the list.
  freeifaddrs(list);
  return out;
}

util::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return util::Error("open " + path + ": no such file or directory");
  std::stringstream ss;
  // An empty file sets the failbit on ss, but str() still yields an empty string, so it counts as
  // a successful read.
  ss << f.rdbuf();
  return ss.str();
}

// Starts a plugin: FirstConfig, then its own listeners on tasks of their own.
void RunPlugin(Plugin& p, const util::Context& engineCtx, util::TaskGroup& tasks, const asio::any_io_executor& ex) {
  p.Context = engineCtx.Child();
  FirstConfig fc;
  fc.Config = p.RawConfig.get();
  // FirstConfig is handled synchronously before either listener is spawned, so the plugin sees its
  // settings before it serves a connection.
  p.Config->OnEvent(fc);
  p.Logger.Debug("config", {log::Json("config", p.RawConfig->MarshalJSON())});
  if (p.HTTP) {
    // The lambda captures nothing and takes its values as parameters: these are copied into the
    // coroutine frame, while captures would die with the temporary closure.
    tasks.Spawn(ex, [](config::HTTP* h, util::Context c, log::Logger l) -> asio::awaitable<void> {
      auto err = co_await h->Listen(c);
      // A listener that ends because the context is done is a normal stop and isn't logged as an
      // error.
      if (err && !c.Done()) l.Error("http listen", {log::Err(err)});
    }(p.HTTP, p.Context, p.Logger), p.Name + " http");
  }
  if (p.TCP) {
    PluginConfig* rec = p.Config;
    config::ServeTCP serve = [rec](std::shared_ptr<config::TCPConn> c) { return rec->ServeTCP(std::move(c)); };
    config::ListenErrorHook onError = [rec](const std::string& addr, const util::Error& err) {
      return rec->OnListenError(addr, err);
    };
    tasks.Spawn(ex, config::ListenTCP(*p.TCP, p.Context, serve, onError), p.Name + " tcp");
  }
}

// Applies the plugin settings file, registers the handlers and, for plugins, starts it.
void Assign(Plugin& p, bool isEngine, const util::Context& ctx, util::TaskGroup& tasks, const asio::any_io_executor& ex) {
  auto text = ReadFile(p.SettingPath());
  // A file that can't be read is skipped silently, and so is one that parses to null; bad YAML or
  // a non-map is logged and leaves the settings as they were.
  if (text) {
    auto parsed = config::ParseYaml(*text);
    if (!parsed) {
      p.Logger.Error("decode settings file error", {log::Str("path", p.SettingPath()), log::Err(parsed.error())});
    } else if (parsed->IsMap()) {
      std::lock_guard lk(p.TreeLock());
      p.RawConfig->ParseModifyFile(*parsed);
    } else if (!parsed->IsNull()) {
      p.Logger.Error("decode settings file error", {log::Str("path", p.SettingPath()), log::Str("error", "not a map")});
    }
  }
  // Handlers and listeners come after the saved modifications, so they start on the final
  // settings.
  state::RegisterHandlers(p);
  if (!isEngine) RunPlugin(p, ctx, tasks, ex);
}

void ChooseLogger(const config::Engine& e) {
  // The logger is replaced first, so that the level error below already goes out through the
  // chosen language.
  log::SetLocaleLogger(log::Logger().Lang(e.LogLang == "zh" ? lang::Get("zh") : nullptr));
  // Trace is a separate flag on top of the Debug level, hence handled before ParseLevel.
  if (e.LogLevel == "trace") {
    log::SetTrace(true);
    log::SetLevel(log::Level::Debug);
    return;
  }
  log::SetTrace(false);
  log::Level l;
  if (log::ParseLevel(e.LogLevel, l)) {
    log::SetLevel(l);
  } else {
    log::SetLevel(log::Level::Info);
    log::LocaleLogger().Error("parse log level error:", {log::Str("error", "unrecognized level: \"" + e.LogLevel + "\"")});
  }
}

// The engine settings that the data plane reads as process-wide values.
void ApplySwitches(const config::Engine& e) {
  // Clamped before narrowing: 70000 becomes 65535, where a bare cast would wrap to 4464; negative
  // values become 0.
  util::RTPReorderBufferLen = uint16_t(std::clamp(e.RTPReorderBufferLen, 0, 65535));
  common::EnableAVCC = e.EnableAVCC;
  common::EnableRTP = e.EnableRTP;
  util::PoolSize = std::max(e.PoolSize, 0);
}

// Yields a default Value when the sections are absent, not a map or lack the key, so callers
// needn't tell these cases apart.
config::Value SectionOf(const std::optional<config::Value>& sections, const std::string& key) {
  if (!sections || !sections->IsMap()) return {};
  auto it = sections->AsMap().find(key);
  return it == sections->AsMap().end() ? config::Value() : it->second;
}

std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (auto& s : v) out += (out.empty() ? "" : "|") + s;
  return out;
}

// Hands each event of the bus to the running plugins and the engine until ctx ends.
asio::awaitable<void> DeliverEvents(std::shared_ptr<util::SafeChan<EventPtr>> bus, util::Context ctx,
                                    std::vector<Plugin*> running, Plugin& eng, GlobalConfig& gc) {
  using namespace asio::experimental::awaitable_operators;
  while (!ctx.Done()) {
    // Whichever finishes first wins and the other wait is cancelled; index 0 means the bus
    // delivered, anything else that the context ended.
    auto r = co_await (bus->Recv() || ctx.Wait());
    if (r.index() != 0) break;
    auto ev = std::get<0>(r);
    if (!ev || !*ev) continue;
    const Event& e = **ev;
    auto t0 = util::Clock::now();
    // Handlers run one after another on this task, so a slow one delays the later plugins and the
    // events behind it. That is why each is timed, and the whole round again with the engine's
    // share.
    for (Plugin* p : running) {
      auto t1 = util::Clock::now();
      p->Config->OnEvent(e);
      auto cost = util::Clock::now() - t1;
      if (cost > kSlowEvent) p->Logger.Warn("event cost too much time", {log::Str("event", e.String()), log::Dur("cost", cost)});
    }
    gc.OnEvent(e);
    auto total = util::Clock::now() - t0;
    if (total > kSlowEvent) eng.Logger.Warn("event cost too much time", {log::Str("event", e.String()), log::Dur("cost", total)});
  }
}

}  // namespace

// Returns early only when the settings directory can't be had. A YAML error doesn't stop startup:
// it is kept and returned once the engine has ended.
asio::awaitable<util::Error> Run(util::Context ctx, ConfigInput conf) {
  auto ex = co_await asio::this_coro::executor;
  auto& st = state::Get();
  Plugin& eng = EnginePlugin();
  GlobalConfig& gc = EngineConfig();
  // Every run starts from the installed records, so the engine can run again in one process.
  if (eng.reset_) eng.reset_();
  for (Plugin* p : st.plugins) {
    if (p->reset_) p->reset_();
    p->Disabled = false;
    p->ForgetPendingSave();
  }
  eng.ForgetPendingSave();
  {
    std::lock_guard lk(st.mu);
    st.executor = ex;
    st.apiList.clear();
    st.configRaw.clear();
    st.sysInfo = SysInfoRecord{std::chrono::system_clock::now(), LocalIP(), eng.Version};
  }
  eng.Context = ctx;
  log::Logger pkg = log::LocaleLogger();

  std::optional<config::Value> sections;
  if (auto* path = std::get_if<std::string>(&conf)) {
    std::string p = *path;
    std::error_code ec;
    // A path not found from the working directory is tried beside the executable; an absolute path
    // stays itself, since joining with "/" then discards the left side.
    if (!fs::exists(p, ec)) p = (fs::path(ExecDir()) / p).string();
    auto text = ReadFile(p);
    if (!text) {
      pkg.Warn("read config file error:" + text.error().text());
    } else {
      pkg.Info("load config file:" + p);
      std::lock_guard lk(st.mu);
      st.configRaw = *text;
    }
  } else if (auto* raw = std::get_if<RawConfig>(&conf)) {
    std::lock_guard lk(st.mu);
    st.configRaw = raw->bytes;
  } else {
    // Ready-made sections bypass the raw text, which stays empty, so the parsing step further down
    // leaves them alone.
    sections = std::get<config::Value>(conf);
  }
  if (auto e = CreateShutdownScript()) pkg.Error("create shutdown script error:" + e.text());
  {
    std::error_code ec;
    // The mode is ours to choose only for a directory we make: an existing one (a shared temp
    // directory, say) keeps its own, sticky bit included.
    bool made = fs::create_directories(SettingDir(), ec);
    if (made && !ec) fs::permissions(SettingDir(), fs::perms(0766), fs::perm_options::replace, ec);
    // An error is fatal only if no directory exists afterwards; failing to set the mode on a new
    // one is tolerated.
    if (ec && !fs::is_directory(SettingDir())) {
      pkg.Error("create dir .vexa error:" + ec.message());
      co_return util::Error(ec.message());
    }
  }
  http::SetDefaultKeyPairDir(SettingDir());
  pkg.Info("starting engine:" + eng.Version);
  util::Error parseErr;
  std::string raw = ConfigRaw();
  if (!raw.empty()) {
    auto parsed = config::ParseYaml(raw);
    if (!parsed) {
      parseErr = parsed.error();
      pkg.Error("parsing yml error:" + parseErr.text());
    } else {
      sections = *parsed;
    }
  }

  eng.RawConfig = std::make_unique<config::Config>();
  eng.RawConfig->Parse(gc, {"GLOBAL"});
  eng.RawConfig->ParseUserFile(SectionOf(sections, "global"));
  ChooseLogger(gc);
  log::Logger root = log::LocaleLogger();
  eng.Logger = root.Named("engine");
  util::TaskGroup tasks;
  Assign(eng, true, ctx, tasks, ex);
  // After the saved modifications: an output chosen through the API holds across restarts.
  state::SetLogOutput(gc.LogOutput);
  eng.Logger.Debug("config", {log::Json("config", eng.RawConfig->MarshalJSON())});

  // Runs after Assign so that saved modifications reach these process-wide values too.
  ApplySwitches(gc);
  // The capacity is at least 1, even for a zero or negative setting.
  auto bus = std::make_shared<util::SafeChan<EventPtr>>(ex, std::size_t(std::max(1, gc.EventBusSize)));
  {
    std::lock_guard lk(st.mu);
    st.bus = bus;
  }
  tasks.Spawn(ex, [](config::HTTP* h, util::Context c, log::Logger l) -> asio::awaitable<void> {
    auto err = co_await h->Listen(c);
    if (err && !c.Done()) l.Error("http listen", {log::Err(err)});
  }(&gc.HTTP, ctx, eng.Logger), "engine http");

  for (Plugin* p : st.plugins) {
    p->Logger = root.Named(p->Name);
    std::string upper = config::ToUpper(p->Name);
    const char* env = std::getenv((upper + "_ENABLE").c_str());
    // Only the exact text "false" counts. The plugin is then skipped before its configuration is
    // built, so "enable: true" in its section can't bring it back.
    if (env && std::string_view(env) == "false") {
      p->Disabled = true;
      p->Logger.Warn("disabled by env");
      continue;
    }
    p->Logger.Info("initialize", {log::Str("version", p->Version)});
    p->RawConfig = std::make_unique<config::Config>();
    p->parse_(*p->RawConfig, {upper});
    for (const char* merged : kMergeConfigs) {
      // Only sections the plugin itself has are linked to the engine's section of the same name,
      // which by now includes the saved modifications.
      std::string key = config::ToLower(merged);
      if (p->RawConfig->Find(key)) p->RawConfig->Get(key).ParseGlobal(&eng.RawConfig->Get(key));
    }
    if (!p->defaultYaml.empty()) {
      auto dy = config::ParseYaml(p->defaultYaml);
      if (!dy) {
        p->Logger.Error("parsing default config error:" + dy.error().text());
      } else {
        p->RawConfig->ParseDefaultYaml(*dy);
      }
    }
    config::Value sec = SectionOf(sections, config::ToLower(p->Name));
    p->RawConfig->ParseUserFile(sec);
    // The plugin's own boolean "enable" overrides the global switch: with DisableAll set, "enable:
    // true" still runs it. A value of another kind, such as a quoted "true", is ignored.
    p->Disabled = gc.DisableAll;
    if (sec.IsMap()) {
      auto it = sec.AsMap().find("enable");
      if (it != sec.AsMap().end() && it->second.kind() == config::Value::Kind::Bool) p->Disabled = !it->second.AsBool();
    }
    if (p->Disabled) {
      p->Logger.Warn("plugin disabled");
    } else {
      Assign(*p, false, ctx, tasks, ex);
    }
  }

  bool zh = gc.LogLang == "zh";
  eng.Logger.Info("vexacast " + eng.Version + (zh ? " 启动成功" : " start success"));
  std::vector<std::string> enabled, disabled;
  std::vector<Plugin*> running;
  for (Plugin* p : st.plugins) {
    (p->Disabled ? disabled : enabled).push_back(p->Name);
    if (!p->Disabled) running.push_back(p);
  }
  eng.Logger.Info(std::string(zh ? "已运行的插件：" : "enabled plugins:") + Joined(enabled));
  eng.Logger.Info(std::string(zh ? "已禁用的插件：" : "disabled plugins:") + Joined(disabled));
  // Sent once all plugins are started; it must precede the next step, which moves the list away.
  for (Plugin* p : running) p->Config->OnEvent(gc);

  auto deliver = util::Serially(DeliverEvents(bus, ctx, std::move(running), eng, gc));
  co_await std::move(deliver);
  {
    std::lock_guard lk(st.mu);
    // Withdraws the shared bus first, then the local pointer drains it: events still queued are
    // discarded, not delivered.
    st.bus.reset();
  }
  while (auto left = bus->TryRecv()) {
  }
  // Gives the listener tasks up to ten seconds to finish before the log output is reset.
  co_await tasks.Wait(std::chrono::seconds(10));
  state::SetLogOutput("");
  co_return parseErr;
}

}  // namespace engine
