#include "engine/engine_state.h"
#include "engine/http/router.h"

#include <algorithm>

namespace engine::state {

namespace {
asio::awaitable<void> Visit(std::string prefix, log::Logger logger, http::Handler h, http::ResponseWriter& w,
                            http::Request& r) {
  logger.Debug("visit", {log::Str("path", r.Target), log::Str("remote", r.RemoteAddr)});
  if (!prefix.empty() && r.Path.starts_with(prefix)) {
    r.Path = r.Path.substr(prefix.size());
    if (r.Path.empty() || r.Path[0] != '/') r.Path = "/" + r.Path;
  }
  co_await h(w, r);
}

// Registers one handler under path on the plugin's own listener and under its prefix on the
// engine's.
void Handle(Plugin& p, bool isEngine, std::string path, http::Handler h) {
  if (path.empty() || path[0] != '/') path = "/" + path;
  std::string prefix = isEngine ? std::string() : "/" + config::ToLower(p.Name);
  auto logger = p.Logger;
  http::Handler wrapped = [prefix, logger, h](http::ResponseWriter& w, http::Request& r) {
    return Visit(prefix, logger, h, w, r);
  };
  std::string last = path;
  if (p.HTTP) {
    p.HTTP->Handle(path, wrapped);
    p.Logger.Debug("http handle added", {log::Str("pattern", path)});
  }
  if (!isEngine) {
    last = prefix + path;
    EngineConfig().HTTP.Handle(last, wrapped);
    p.Logger.Debug("http handle added to engine", {log::Str("pattern", last)});
  }
  auto& st = Get();
  std::lock_guard lk(st.mu);
  st.apiList.push_back(last);
}

// The handlers that read a settings document from the body; every other route takes only the
// server's small default. A settings document is a few KB: this leaves room for long pull lists.
constexpr std::size_t kSettingsBodyLimit = 1024 * 1024;
bool ReadsSettingsBody(const std::string& api) { return api == "API_modifyConfig" || api == "API_updateConfig"; }

void AllowSettingsBody(Plugin& p, bool isEngine, const std::string& path) {
  if (p.HTTP && p.HTTP->Router()) p.HTTP->Router()->SetBodyLimit(path, kSettingsBodyLimit);
  if (!isEngine && EngineConfig().HTTP.Router()) {
    EngineConfig().HTTP.Router()->SetBodyLimit("/" + config::ToLower(p.Name) + path, kSettingsBodyLimit);
  }
}
}  // namespace

void RegisterHandlers(Plugin& p) {
  bool isEngine = &p == &EnginePlugin();
  auto apis = p.Config->APIs();
  std::sort(apis.begin(), apis.end(), [](const API& a, const API& b) { return a.name < b.name; });
  std::optional<http::Handler> root;
  for (auto& a : apis) {
    if (a.name == "ServeHTTP") {
      root = a.handler;
      continue;
    }
    std::string path = a.name;
    std::replace(path.begin(), path.end(), '_', '/');
    Handle(p, isEngine, config::ToLower(path), a.handler);
    if (ReadsSettingsBody(a.name)) AllowSettingsBody(p, isEngine, "/" + config::ToLower(path));
  }
  if (root) Handle(p, isEngine, "/", *root);
}

}  // namespace engine::state
