// camera-sim: a simulated GB/T 28181 camera for demos and end-to-end tests (see --help).
#include "tools/camera/camera.h"
#include "tools/camera/options.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  namespace cam = tools::camera;
  // An exit code of 2 means bad options, 1 a failed clip or an exception out of Run; otherwise it
  // is Run's own result, or 0 after help.
  auto parsed = cam::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (std::holds_alternative<cam::ShowHelp>(parsed)) {
    std::fputs(cam::Usage().c_str(), stdout);
    return 0;
  }
  if (auto* err = std::get_if<std::string>(&parsed)) {
    std::fprintf(stderr, "camera-sim: %s\n", err->c_str());
    return 2;
  }
  const auto& opts = std::get<cam::CameraOptions>(parsed);
  // Without this, writing to a TCP connection the server has closed could kill the process; now
  // the write returns an error.
  std::signal(SIGPIPE, SIG_IGN);

  boost::asio::io_context io;
  // Signals that arrive while the clip is made are handled once the camera runs.
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  ps_fixtures::Clip clip;
  try {
    ps_fixtures::ClipSpec want;
    want.file = opts.clip;
    if (opts.aac) want.audio_type = ps_fixtures::kAudioAac;
    clip = ps_fixtures::MakeClip(want);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "camera-sim: cannot make the clip: %s\n", e.what());
    return 1;
  }

  cam::Camera camera(io.get_executor(), opts, clip);
  // The cancel() made when Run ends also completes this wait, with ec set, so Stop is called only
  // for a real signal.
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) camera.Stop();
  });
  int code = 1;
  boost::asio::co_spawn(io, camera.Run(), [&](std::exception_ptr e, int c) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "camera-sim: %s\n", ex.what());
      }
    }
    code = e ? 1 : c;
    // A pending signal wait counts as work and would keep io.run() from returning after the camera
    // has finished.
    signals.cancel();
  });
  io.run();
  return code;
}
