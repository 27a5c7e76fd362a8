// media-server: the media engine alone, for operators and tests that need no camera driver.
#include "engine/util/process.h"
#include "engine/util/task.h"
#include "media_server/media_server.h"

#include <cstdio>
#include <cstring>
#include <future>

namespace {
// ctx and path are taken by value because the coroutine runs detached from main's call; done is a
// reference into main's frame, which stays valid as main blocks on its future.
boost::asio::awaitable<void> Serve(engine::util::Context ctx, std::string path, std::promise<bool>& done) {
  bool ok = false;
  try {
    std::function<void()> cancel = [ctx] { ctx.Cancel(); };
    auto err = co_await media_server::NewMediaServer(ctx, std::move(cancel), std::move(path));
    ok = !err;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "media-server: %s\n", e.what());
  }
  // Reached after a normal end and after a caught exception alike, as main waits for this value
  // and would otherwise block for good.
  done.set_value(ok);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))) {
    std::printf(
        "usage: media-server [config.yaml]\n"
        "Runs the media engine with its plugins until SIGINT or SIGTERM.\n"
        "The configuration file defaults to %s; plugin settings are kept in .vexa beside the\n"
        "executable (or in $VEXA_SETTING_DIR); standard error goes to ./fatal/latest.log (or\n"
        "$VEXA_FATAL_LOG). Engine log lines are written when global.logoutput (or\n"
        "GLOBAL_LOGOUTPUT) names stdout, stderr or a file.\n",
        media_server::kConfigPath);
    // Asking for help is a success; too many arguments, such as two files (argc 3), give status 2.
    return argc == 2 ? 0 : 2;
  }
  std::string path = argc == 2 ? argv[1] : media_server::kConfigPath;
  engine::util::InitFatalLog();
  engine::util::Runtime rt;
  rt.Start();
  auto ctx = engine::util::Context::Background().Child();
  std::promise<bool> done;
  engine::util::SpawnDetached(rt.executor(), Serve(ctx, path, done), "media server");
  bool ok = done.get_future().get();
  // The runtime is stopped only once Serve has delivered its result, as Serve runs on its
  // executor.
  rt.Stop();
  return ok ? 0 : 1;
}
