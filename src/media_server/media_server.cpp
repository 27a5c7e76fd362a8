#include "media_server/media_server.h"

#include "engine/engine.h"
#include "engine/util/process.h"
#include "engine/util/task.h"
#include "plugins/ps/ps_config.h"

#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <mutex>

namespace media_server {

void InstallPlugins() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The output and ingest plugins install themselves here, in the order WebSocket-FLV,
    // preview, PS, GB28181, RTMP, RTSP, as they are built.
    plugins::ps::InstallPSPlugin();
  });
}

boost::asio::awaitable<engine::util::Error> NewMediaServer(engine::util::Context ctx, std::function<void()> cancel,
                                                           std::string configPath) {
  InstallPlugins();
  auto ex = co_await boost::asio::this_coro::executor;
  engine::util::TaskGroup term;
  auto stopWait = ctx.Child();
  term.Spawn(ex, engine::util::WaitTerm(cancel, stopWait), "wait term");
  engine::ConfigInput input = configPath;
  auto err = co_await engine::Run(ctx, std::move(input));
  if (err) std::printf("engine启动错误: %s\n", err.text().c_str());
  std::fflush(stdout);
  stopWait.Cancel();
  co_await term.Wait();
  co_return err;
}

}  // namespace media_server
