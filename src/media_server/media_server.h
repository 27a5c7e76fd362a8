#pragma once
// The engine launcher: installs the media server's plugins and runs the engine on a config file.
#include "engine/util/context.h"
#include "plugins/gb28181/engine_hooks.h"
#include "plugins/gb28181/gb28181_config.h"

#include <functional>
#include <memory>
#include <string>

namespace media_server {

inline constexpr const char* kConfigPath = "./media_server/config.yaml";

// Installs the plugins of the media server, in their order. Idempotent.
void InstallPlugins();

// The GB28181 plugin's record (installed by InstallPlugins); the driver reads its registry.
plugins::gb28181::GB28181Config& GB28181();

// The receiver invites bind their media with: the PS plugin's shared media port.
std::shared_ptr<plugins::gb28181::MediaReceiver> PSMediaReceiver();

// Waits for SIGINT/SIGTERM beside the engine (which then ends through cancel) and runs the
// engine with ctx and the config file until it ends, then stops the plugins' servers. An
// engine error is printed as "engine启动错误: <error>" and returned.
boost::asio::awaitable<engine::util::Error> NewMediaServer(engine::util::Context ctx, std::function<void()> cancel,
                                                           std::string configPath = kConfigPath);

}  // namespace media_server
