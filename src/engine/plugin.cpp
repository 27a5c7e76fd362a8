/*
 * Keeps the registry of plugins and event handlers in the shared engine state and writes a
 * plugin's changed settings to its file. Register gives ownership to the by-name map and keeps a
 * raw pointer in a second list for installation order. A save runs in two stages: Save sets a due
 * time and starts at most one waiting task, and SaveTask calls WriteSettings once that time has
 * stopped moving.
 */
#include "engine/plugin.h"

#include "engine/config/codec.h"
#include "engine/config/tcp.h"
#include "engine/engine_state.h"
#include "engine/util/process.h"
#include "engine/util/task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cxxabi.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace engine {

namespace {
std::string Demangle(const std::type_info& t) {
  int status = 0;
  char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  // The demangled text is allocated with malloc, hence the free below. If demangling fails, the
  // raw type name is used.
  std::string out = status == 0 && d ? d : t.name();
  std::free(d);
  return out;
}
}  // namespace

std::string Event::String() const {
  std::string n = Demangle(typeid(*this));
  auto p = n.rfind("::");
  return p == std::string::npos ? n : n.substr(p + 2);
}

asio::awaitable<void> PluginConfig::ServeTCP(std::shared_ptr<config::TCPConn> conn) {
  conn->Close();
  co_return;
}

namespace detail {

std::string PluginNameOf(const std::type_info& t) {
  std::string n = Demangle(t);
  // Template arguments are cut first because they can contain "::" themselves: a::Foo<b::Bar>
  // would otherwise end up as "Bar>" instead of "Foo".
  if (auto lt = n.find('<'); lt != std::string::npos) n = n.substr(0, lt);
  if (auto p = n.rfind("::"); p != std::string::npos) n = n.substr(p + 2);
  // A type named just "Config" keeps its name, since stripping it would leave nothing.
  if (n.size() > 6 && n.ends_with("Config")) n.resize(n.size() - 6);
  return n;
}

Plugin* Register(std::unique_ptr<Plugin> p, std::string name, InstallOptions opts, const char* file) {
  if (!opts.name.empty()) name = opts.name;
  p->Name = name;
  p->defaultYaml = std::move(opts.defaultYaml);
  // The version is what follows "@" in the installing code's directory, else the directory.
  std::string dir = std::filesystem::path(file ? file : "").parent_path().string();
  // A file /src/demo@v2/main.cpp has the directory /src/demo@v2 and gets version "v2".
  auto at = dir.rfind('@');
  p->Version = at == std::string::npos ? dir : dir.substr(at + 1);
  auto& st = state::Get();
  std::lock_guard lk(st.mu);
  // When the name is taken, p is destroyed on return and the plugin installed first stays in
  // place.
  if (st.byName.count(name)) return nullptr;
  Plugin* raw = p.get();
  st.byName.emplace(name, std::move(p));
  st.plugins.push_back(raw);
  return raw;
}

}  // namespace detail

const std::vector<Plugin*>& PluginList() { return state::Get().plugins; }

Plugin* FindPlugin(std::string_view name) {
  auto& st = state::Get();
  auto it = st.byName.find(name);
  return it == st.byName.end() ? nullptr : it->second.get();
}

void AddEventHandler(const std::type_info& type, std::function<void(const Event&)> h) {
  auto& st = state::Get();
  std::lock_guard lk(st.mu);
  st.handlers[std::type_index(type)].push_back(std::move(h));
}

void EmitEvent(const Event& e) {
  std::vector<std::function<void(const Event&)>> hs;
  {
    auto& st = state::Get();
    std::lock_guard lk(st.mu);
    auto it = st.handlers.find(std::type_index(typeid(e)));
    if (it == st.handlers.end()) return;
    // Handlers are copied so that they run without the lock. One of them may then call
    // AddEventHandler, which takes the same mutex; the added handler first runs at the next event.
    hs = it->second;
  }
  for (auto& h : hs) h(e);
}

std::string Plugin::SettingPath() const {
  return (std::filesystem::path(SettingDir()) / (config::ToLower(Name) + ".yaml")).string();
}

std::string Plugin::JSON() const {
  std::string out = "{\"Name\":" + config::ToJson(config::Value(Name)) + ",\"Version\":" + config::ToJson(config::Value(Version)) +
                    ",\"RawConfig\":" + (RawConfig ? RawConfig->MarshalJSON() : std::string("null")) +
                    ",\"Disabled\":" + (Disabled ? "true" : "false") + "}";
  return out;
}

void Plugin::Update(config::Config* tree) {
  // The event lives on this stack frame, so OnEvent must not keep a reference to it.
  UpdateConfig e;
  e.Config = tree;
  Config->OnEvent(e);
}

util::Error Plugin::WriteSettings() {
  std::optional<config::Value> modify;
  {
    std::lock_guard lk(tree_mu_);
    // Only the copy is made under the tree lock; the slow file work below doesn't hold up changes
    // to the tree.
    if (RawConfig) modify = RawConfig->Modify;
  }
  std::string path = SettingPath();
  // With nothing modified the file is removed. A file that doesn't exist is no error, and a failed
  // removal is ignored too.
  if (!modify) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return {};
  }
  std::string text = config::ToYaml(*modify);
  // Settings can hold passwords: owner-only.
  std::string tmp = path + ".tmp";
  int fd = util::OpenOwnerOnly(tmp);
  if (fd < 0) return util::Error("open " + tmp + " failed");
  std::string_view left = text;
  while (!left.empty()) {
    // write may take only part of the text, so the loop continues with what is left, and a call
    // interrupted by a signal is repeated.
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return util::Error("write " + tmp + " failed");
    }
    left.remove_prefix(size_t(n));
  }
  // Some write errors surface only at close, so it is checked before the old settings file gets
  // replaced.
  if (::close(fd) != 0) return util::Error("write " + tmp + " failed");
  std::error_code ec;
  // The temporary file is in the same directory, so the rename swaps it in as a whole and a reader
  // doesn't meet half-written settings.
  std::filesystem::rename(tmp, path, ec);
  if (ec) return util::Error(ec.message());
  Logger.Info("config saved");
  return {};
}

namespace {
asio::awaitable<void> SaveTask(Plugin* p) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (true) {
    util::Clock::time_point due;
    {
      std::lock_guard lk(p->save_mu_);
      // Read again after each wait because Save may have moved it. With saves at 0 s and 0.6 s the
      // task wakes at 1 s, finds 1.6 s and waits again.
      due = p->save_due_;
      if (util::Clock::now() >= due) break;
    }
    t.expires_at(due);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  {
    std::lock_guard lk(p->save_mu_);
    // A Save arriving just before this line starts no task, yet its change is still written,
    // because WriteSettings copies the tree later.
    p->save_pending_ = false;
  }
  // A Save from now on schedules another write, which waits here for this one.
  std::lock_guard lk(p->write_mu_);
  if (auto e = p->WriteSettings()) p->Logger.Error("save faild", {log::Err(e)});
}
}  // namespace

util::Error Plugin::Save() {
  {
    std::lock_guard lk(save_mu_);
    save_due_ = util::Clock::now() + std::chrono::seconds(1);
    if (save_pending_) return {};
    save_pending_ = true;
  }
  // The caller learns only that a write is scheduled; SaveTask logs a failure of the write itself.
  util::SpawnDetached(state::Executor(), SaveTask(this), "save " + Name);
  return {};
}

}  // namespace engine
