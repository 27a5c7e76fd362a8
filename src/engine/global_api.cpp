/*
 * Answers the engine's own HTTP requests: a plain text index, JSON reports, and reading or
 * changing a plugin's configuration. The report handlers pass a fetch function to
 * ReturnFetchValue. The configuration handlers first pick a plugin with ConfigTarget and work on
 * its tree under TreeLock. Both changing handlers go through Modify, and API_updateConfig then
 * also calls the plugin's Update.
 */
#include "engine/config/codec.h"
#include "engine/config/codec_json.h"
#include "engine/engine_state.h"
#include "engine/http/reply.h"
#include "engine/summary.h"

#include <nlohmann/json.hpp>

#include <ctime>
#include <fstream>
#include <sstream>

namespace engine {

namespace {
using Json = nlohmann::ordered_json;

std::string FormatTime(std::chrono::system_clock::time_point t, const char* fmt) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // The formatted text must fit in 63 characters: strftime leaves the buffer unspecified when it
  // does not.
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

// RFC 3339 with the local offset, as JSON times are written.
std::string Rfc3339(std::chrono::system_clock::time_point t) {
  std::string s = FormatTime(t, "%Y-%m-%dT%H:%M:%S%z");
  // strftime writes the offset as "+0200"; the colon goes in before the last two digits to give
  // "+02:00".
  if (s.size() > 5) s.insert(s.size() - 2, ":");
  return s;
}

asio::awaitable<Json> FetchSummary() {
  Summary s = co_await CollectSummary();
  co_return Json::parse(SummaryJSON(s));
}

asio::awaitable<Json> FetchPlugins() {
  Json out = Json::object();
  // JSON() returns text, so it is parsed to nest as an object rather than as a quoted string.
  for (Plugin* p : PluginList()) out[p->Name] = Json::parse(p->JSON());
  co_return out;
}

asio::awaitable<Json> FetchSysInfo() {
  auto s = SysInfo();
  co_return Json{{"StartTime", Rfc3339(s.StartTime)}, {"LocalIP", s.LocalIP}, {"Version", s.Version}};
}

// No name means the engine itself. An exact name wins over one that differs only in case, and null
// means no match, which callers must check.
Plugin* ConfigTarget(const http::Request& r) {
  std::string name = r.Query("name");
  if (name.empty()) return &EnginePlugin();
  if (Plugin* p = FindPlugin(name)) return p;
  for (Plugin* p : PluginList()) {
    if (config::ToLower(p->Name) == config::ToLower(name)) return p;
  }
  return nullptr;
}

std::string ShownYaml(const config::Config& tree, const std::optional<config::Value>& v) {
  // A layer that is not set is shown as a YAML null; anything else has its secrets masked first.
  return v ? config::ToYaml(tree.MaskSecrets(*v)) : std::string("null\n");
}

// Decodes, applies and saves a modification body; the reply code and message on failure.
std::pair<int, std::string> Modify(Plugin& p, const http::Request& r) {
  // Any non-empty "yaml" query value selects YAML, whatever it says.
  auto body = r.Query("yaml").empty() ? config::ParseJson(r.Body) : config::ParseYaml(r.Body);
  if (!body) return {4001, body.error().text()};
  if (!body->IsMap()) return {4001, "cannot decode body into a map"};
  {
    // One lock covers the check, the restore, the validation and the change, so two requests
    // cannot interleave on the same tree.
    std::lock_guard lk(p.TreeLock());
    if (!p.RawConfig) return {4042, "no such config"};
    // API_getConfig shows secrets masked, so a body edited from its output can carry masks. They
    // are replaced before validation, or the mask itself would be stored.
    p.RawConfig->RestoreMasked(*body);
    // A value the tree cannot take is the caller's mistake, never a reason to stop the server.
    if (auto e = p.RawConfig->Validate(*body)) return {4001, e.text()};
    p.RawConfig->ParseModifyFile(*body);
  }
  // Runs after the tree lock is released. A failed save returns 5003 while the tree in memory
  // already holds the change.
  if (auto e = p.Save()) return {5003, e.text()};
  return {0, "ok"};
}
}  // namespace

asio::awaitable<void> GlobalConfig::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  if (r.Path == "/favicon.ico") {
    // The icon is read from the working directory on each request, so replacing the file needs no
    // restart.
    std::ifstream f("favicon.ico", std::ios::binary);
    if (!f) {
      http::Error(w, "404 page not found", 404);
      co_return;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    w.Header().Set("Content-Type", "image/x-icon");
    w.Write(ss.str());
    co_return;
  }
  // Paths other than the icon get this index: version and start time, then the plugins, then the
  // registered paths.
  auto info = SysInfo();
  std::string text = "vexacast " + info.Version + " StartTime:" + FormatTime(info.StartTime, "%Y-%m-%d %H:%M:%S") + "\n";
  for (Plugin* p : PluginList()) text += "Plugin " + p->Name + " Version:" + p->Version + "\n";
  for (auto& path : APIList()) text += path + "\n";
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Write(text);
  co_return;
}

asio::awaitable<void> GlobalConfig::API_summary(http::ResponseWriter& w, http::Request& r) {
  // Passing a function instead of a value lets ReturnFetchValue collect a fresh summary whenever
  // it calls it.
  http::Fetch fetch = [] { return FetchSummary(); };
  co_await http::ReturnFetchValue(std::move(fetch), w, r);
}

asio::awaitable<void> GlobalConfig::API_plugins(http::ResponseWriter& w, http::Request& r) {
  http::Fetch fetch = [] { return FetchPlugins(); };
  co_await http::ReturnFetchValue(std::move(fetch), w, r);
}

asio::awaitable<void> GlobalConfig::API_sysInfo(http::ResponseWriter& w, http::Request& r) {
  http::Fetch fetch = [] { return FetchSysInfo(); };
  co_await http::ReturnFetchValue(std::move(fetch), w, r);
}

asio::awaitable<void> GlobalConfig::API_getConfig(http::ResponseWriter& w, http::Request& r) {
  Plugin* p = ConfigTarget(r);
  if (!p || !p->RawConfig) {
    http::ReturnError(4042, "no such config", w, r);
    co_return;
  }
  Json value;
  {
    // The reply is built completely under the lock, which ends before the co_await below. If both
    // queries are given, yaml wins over formily.
    std::lock_guard lk(p->TreeLock());
    const config::Config& tree = *p->RawConfig;
    if (!r.Query("yaml").empty()) {
      value = Json{{"File", ShownYaml(tree, tree.File)},
                   {"Modified", ShownYaml(tree, tree.Modify)},
                   {"Merged", ShownYaml(tree, tree.GetMap())}};
    } else if (!r.Query("formily").empty()) {
      value = Json::parse(tree.GetFormily());
    } else {
      value = Json::parse(tree.MarshalJSON());
    }
  }
  co_await http::ReturnValue(std::move(value), w, r);
}

asio::awaitable<void> GlobalConfig::API_modifyConfig(http::ResponseWriter& w, http::Request& r) {
  Plugin* p = ConfigTarget(r);
  if (!p) {
    http::ReturnError(4042, "no such config", w, r);
    co_return;
  }
  // Changes and saves the tree without calling Update. Success is also sent through ReturnError,
  // as code 0 with "ok".
  auto [code, msg] = Modify(*p, r);
  http::ReturnError(code, msg, w, r);
}

asio::awaitable<void> GlobalConfig::API_updateConfig(http::ResponseWriter& w, http::Request& r) {
  Plugin* p = ConfigTarget(r);
  if (!p) {
    http::ReturnError(4042, "no such config", w, r);
    co_return;
  }
  auto [code, msg] = Modify(*p, r);
  // Code 0 also proves that RawConfig is set, since Modify returns 4042 without it. A rejected or
  // unsaved change never reaches Update.
  if (code == 0) p->Update(p->RawConfig.get());
  http::ReturnError(code, msg, w, r);
}

}  // namespace engine
