#pragma once
// The engine: its own settings record, the start-up (Run) and the process-wide state plugins
// and the driver read.
#include "engine/plugin.h"
#include "engine/util/safe_chan.h"

#include <variant>

namespace engine {

// The engine's settings record; it carries the engine's HTTP API. It is also delivered as an
// event to every plugin once all of them started.
struct GlobalConfig : config::Engine, PluginConfig, Event {
  void OnEvent(const Event& e) override;
  std::vector<API> APIs() override;
  std::string String() const override { return "GlobalConfig"; }

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r);
  asio::awaitable<void> API_summary(http::ResponseWriter& w, http::Request& r);
  asio::awaitable<void> API_plugins(http::ResponseWriter& w, http::Request& r);
  asio::awaitable<void> API_sysInfo(http::ResponseWriter& w, http::Request& r);
  asio::awaitable<void> API_getConfig(http::ResponseWriter& w, http::Request& r);
  asio::awaitable<void> API_modifyConfig(http::ResponseWriter& w, http::Request& r);
  asio::awaitable<void> API_updateConfig(http::ResponseWriter& w, http::Request& r);
  // Streams, pullers, pushers, subscribers (stream_api.cpp).
  asio::awaitable<void> API_stream(http::ResponseWriter& w, http::Request& r);
  asio::awaitable<void> API_closeStream(http::ResponseWriter& w, http::Request& r);
  asio::awaitable<void> API_list_pull(http::ResponseWriter& w, http::Request& r);
  asio::awaitable<void> API_list_push(http::ResponseWriter& w, http::Request& r);
  asio::awaitable<void> API_stop_push(http::ResponseWriter& w, http::Request& r);
  asio::awaitable<void> API_stop_subscribe(http::ResponseWriter& w, http::Request& r);
  // Files of the replay directory published as streams (replay_api.cpp).
  asio::awaitable<void> API_replay_rtpdump(http::ResponseWriter& w, http::Request& r);
  asio::awaitable<void> API_replay_ts(http::ResponseWriter& w, http::Request& r);
  asio::awaitable<void> API_replay_mp4(http::ResponseWriter& w, http::Request& r);
};

// The summary rows of every stream, as a JSON list (stream_api.cpp).
std::string StreamSummariesJSON();

GlobalConfig& EngineConfig();
// The engine's own plugin record ("Global", settings file global.yaml).
Plugin& EnginePlugin();

// Where the executable is, and where plugin settings files live (ExecDir/.vexa, or
// VEXA_SETTING_DIR when set).
const std::string& ExecPath();
const std::string& ExecDir();
std::string SettingDir();
// The bytes of the configuration file Run read.
std::string ConfigRaw();
// Every HTTP path registered, in order.
std::vector<std::string> APIList();

struct SysInfoRecord {
  std::chrono::system_clock::time_point StartTime{};
  std::string LocalIP;
  std::string Version;
};
SysInfoRecord SysInfo();

// A configuration file path, its raw bytes, or sections already parsed (name → map).
struct RawConfig {
  std::string bytes;
};
using ConfigInput = std::variant<std::string, RawConfig, config::Value>;

// Loads the configuration, starts every enabled plugin and delivers bus events until ctx ends.
// The error is the configuration text's parse error, if any.
asio::awaitable<util::Error> Run(util::Context ctx, ConfigInput conf);

using EventPtr = std::shared_ptr<const Event>;
// Puts an event on the bus (waits while it is full); false when the engine is not running.
asio::awaitable<bool> PostEvent(EventPtr e);

// Writes "shutdown.bat" in the working directory: a command that ends this process.
util::Error CreateShutdownScript();

}  // namespace engine
