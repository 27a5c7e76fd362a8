#pragma once
// The plugin contract. A plugin is a settings record that
//   - derives from PluginConfig and lists its fields in visit() (see config/field.h); holding
//     config::HTTP / TCP / Publish / Subscribe / Pull / Push as members named after their type
//     gives it that capability (its own HTTP listener, a TCP listener with ServeTCP, ...);
//   - receives every event through OnEvent: FirstConfig when it starts, the engine's
//     GlobalConfig once all plugins started, then the bus events, UpdateConfig on API updates;
//   - names its HTTP handlers in APIs(): {"API_list", ...} is served at /api/list on its own
//     listener and at /<name>/api/list on the engine's (the handler sees /api/list);
//     "ServeHTTP" is served at its root;
//   - is installed once with InstallPlugin before Run.
#include "engine/config/config.h"
#include "engine/config/settings.h"
#include "engine/event.h"
#include "engine/log/log.h"

#include <source_location>

namespace engine::config {
class TCPConn;
}

namespace engine {

namespace asio = boost::asio;

struct API {
  std::string name;  // "API_list", "ServeHTTP"
  http::Handler handler;
};

// Binds a member coroutine of a record as an API handler.
template <class T>
API MakeAPI(std::string name, T* self, asio::awaitable<void> (T::*fn)(http::ResponseWriter&, http::Request&)) {
  return API{std::move(name), [self, fn](http::ResponseWriter& w, http::Request& r) { return (self->*fn)(w, r); }};
}

class PluginConfig {
 public:
  virtual ~PluginConfig() = default;
  virtual void OnEvent(const Event&) {}
  virtual std::vector<API> APIs() { return {}; }
  // Serves one accepted connection of the record's TCP listener.
  virtual asio::awaitable<void> ServeTCP(std::shared_ptr<config::TCPConn> conn);
  // The record's TCP listener cannot open addr. True: the plugin has said why and the engine
  // goes on without that listener; false (the default): the process ends.
  virtual bool OnListenError(const std::string& addr, const util::Error& err) {
    (void)addr, (void)err;
    return false;
  }
};

class Plugin {
 public:
  util::Context Context = util::Context::Background();
  std::string Name;
  PluginConfig* Config = nullptr;
  std::string Version;
  std::unique_ptr<config::Config> RawConfig;
  std::string defaultYaml;
  log::Logger Logger;
  bool Disabled = false;

  // Capabilities found among the record's fields.
  config::HTTP* HTTP = nullptr;
  config::TCP* TCP = nullptr;
  config::Publish* Publish = nullptr;
  config::Subscribe* Subscribe = nullptr;
  config::Pull* Pull = nullptr;
  config::Push* Push = nullptr;

  // Schedules writing the settings file one second from now (a pending write moves).
  util::Error Save();
  // Delivers UpdateConfig with the tree.
  void Update(config::Config* tree);
  // The settings file: SettingDir/<lower-cased name>.yaml.
  std::string SettingPath() const;
  // {"Name","Version","RawConfig","Disabled"}.
  std::string JSON() const;
  // Guards the tree against concurrent modifications and saves.
  std::mutex& TreeLock() { return tree_mu_; }

  // Installation internals.
  std::function<void(config::Config&, std::vector<std::string>)> parse_;
  std::function<void()> reset_;
  std::function<std::string()> dump_;
  // The debounced save (see Save).
  util::Error WriteSettings();
  // A save pending from an earlier run died with that run's executor.
  void ForgetPendingSave() {
    std::lock_guard lk(save_mu_);
    save_pending_ = false;
  }
  std::mutex tree_mu_;
  std::mutex save_mu_;
  std::mutex write_mu_;
  bool save_pending_ = false;
  util::Clock::time_point save_due_{};
};

struct InstallOptions {
  std::string name;         // replaces the name from the type
  std::string defaultYaml;  // built-in default settings (YAML)
};

namespace detail {
// "GB28181Config" → "GB28181".
std::string PluginNameOf(const std::type_info& t);
Plugin* Register(std::unique_ptr<Plugin> p, std::string name, InstallOptions opts, const char* file);

struct CapabilityFinder {
  Plugin& p;
  template <class T>
  void operator()(std::string_view, T& field, config::Meta = {}) {
    if constexpr (std::is_same_v<T, config::HTTP>) p.HTTP = &field;
    else if constexpr (std::is_same_v<T, config::TCP>) p.TCP = &field;
    else if constexpr (std::is_same_v<T, config::Publish>) p.Publish = &field;
    else if constexpr (std::is_same_v<T, config::Subscribe>) p.Subscribe = &field;
    else if constexpr (std::is_same_v<T, config::Pull>) p.Pull = &field;
    else if constexpr (std::is_same_v<T, config::Push>) p.Push = &field;
  }
};
}  // namespace detail

// Registers a plugin record (which must outlive the engine). Nothing when the name is taken.
template <class T>
  requires std::derived_from<T, PluginConfig> && config::Record<T>
Plugin* InstallPlugin(T& rec, InstallOptions opts = {}, std::source_location loc = std::source_location::current()) {
  config::ApplyDefaults(rec);
  auto p = std::make_unique<Plugin>();
  p->Config = &rec;
  p->parse_ = [&rec](config::Config& c, std::vector<std::string> prefix) { c.Parse(rec, std::move(prefix)); };
  if constexpr (std::is_copy_assignable_v<T>) {
    auto installed = std::make_shared<T>(rec);
    p->reset_ = [&rec, installed] { rec = *installed; };
  }
  detail::CapabilityFinder f{*p};
  rec.visit(f);
  return detail::Register(std::move(p), detail::PluginNameOf(typeid(T)), std::move(opts), loc.file_name());
}

// Installed plugins in installation order, and by name (the engine's own record is in neither).
const std::vector<Plugin*>& PluginList();
Plugin* FindPlugin(std::string_view name);

// Handlers for EmitEvent, by exact event type.
void AddEventHandler(const std::type_info& type, std::function<void(const Event&)> h);
void EmitEvent(const Event& e);

}  // namespace engine
