/*
 * Ties the plugins to the engine and runs them until the engine ends. NewMediaServer installs the
 * plugins first, then starts the signal wait beside the engine, and after the engine returns it
 * shuts down GB28181 before it ends that wait. The GB28181 record is one static object shared by
 * the installer, the options hook and the shutdown, and its invites reach the PS plugin through a
 * small adapter.
 */
#include "media_server/media_server.h"

#include "engine/engine.h"
#include "engine/util/process.h"
#include "engine/util/task.h"
#include "plugins/flv/flv_config.h"
#include "plugins/gb28181/engine_hooks.h"
#include "plugins/gb28181/gb28181_plugin.h"
#include "plugins/preview/preview_config.h"
#include "plugins/ps/ps_config.h"
#include "plugins/rtmp/rtmp_config.h"
#include "plugins/rtsp/rtsp_config.h"

#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <mutex>

namespace media_server {

plugins::gb28181::GB28181Config& GB28181() {
  static plugins::gb28181::GB28181Config rec;
  return rec;
}

namespace {

// Invites bind the camera's RTP on the PS plugin's media port.
class PSReceiver final : public plugins::gb28181::MediaReceiver {
 public:
  boost::asio::awaitable<engine::util::Error> Receive(plugins::gb28181::ReceiveOptions o) override {
    plugins::ps::ReceiveOptions p;
    p.StreamPath = std::move(o.stream_path);
    p.Dump = std::move(o.dump);
    p.Port = std::move(o.port_setting);
    p.SSRC = o.ssrc;
    p.Playback = o.playback;
    p.PeerHost = std::move(o.peer_host);
    auto err = co_await plugins::ps::PSPluginConfig().Receive(std::move(p));
    co_return err;
  }
  bool HasSSRC(uint32_t ssrc) override { return plugins::ps::PSPluginConfig().FindStream(ssrc) != nullptr; }
};

}  // namespace

std::shared_ptr<plugins::gb28181::MediaReceiver> PSMediaReceiver() { return std::make_shared<PSReceiver>(); }

void InstallPlugins() {
  static std::once_flag once;
  // Callers that arrive during the first installation wait for it to finish; later calls return at
  // once, so the list below is not installed twice.
  std::call_once(once, [] {
    // The order is the order events reach them: FLV output, preview page, PS, GB28181, RTMP,
    // RTSP.
    engine::InstallPlugin(plugins::flv::Config());
    engine::InstallPlugin(plugins::preview::Config());
    plugins::ps::InstallPSPlugin();
    engine::InstallPlugin(GB28181());
    GB28181().SetOptionsHook([](plugins::gb28181::GB28181PluginOptions& o) { o.receiver = PSMediaReceiver(); });
    plugins::rtmp::InstallRTMPPlugin();
    plugins::rtsp::InstallRTSPPlugin();
  });
}

boost::asio::awaitable<engine::util::Error> NewMediaServer(engine::util::Context ctx, std::function<void()> cancel,
                                                           std::string configPath) {
  InstallPlugins();
  auto ex = co_await boost::asio::this_coro::executor;
  engine::util::TaskGroup term;
  // A child context lets the signal wait be ended without cancelling ctx itself.
  auto stopWait = ctx.Child();
  term.Spawn(ex, engine::util::WaitTerm(cancel, stopWait), "wait term");
  engine::ConfigInput input = configPath;
  auto err = co_await engine::Run(ctx, std::move(input));
  co_await GB28181().Shutdown();
  if (err) std::printf("engine启动错误: %s\n", err.text().c_str());
  std::fflush(stdout);
  // If the engine ended without a signal, the waiting task is still pending, so it has to be
  // cancelled before term.Wait, which would otherwise not return.
  stopWait.Cancel();
  co_await term.Wait();
  co_return err;
}

}  // namespace media_server
