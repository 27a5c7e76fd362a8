// camera-driver: the camera driver of the IoT platform, with its media server in-process.
#include "sdk/driver/app.h"
#include "services/camera_driver.h"

#include "engine/util/duration.h"
#include "engine/util/process.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

void PrintVersion() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::printf("%s %s %s\n", stamp, "版本: ", services::VERSION);
  // A stdout that is a pipe or a file is block buffered; without the flush the version line could
  // stay in the buffer while the driver runs.
  std::fflush(stdout);
}

void PrintHelp() {
  std::printf(
      "camera-driver %s: GB28181 cameras for the IoT platform, with the media server in-process.\n\n"
      "%s\n"
      "Settings come from ./etc/config.yaml (or config.json, config.yml, ...), the environment (the key\n"
      "in upper case, dots kept: MQTT.HOST=10.0.0.5) and --project; see README.md for every key.\n"
      "The driver's own HTTP service listens on 0.0.0.0:<http.port>; the media engine reads\n"
      "./media_server/config.yaml and keeps the GB28181 settings in .vexa/gb28181.yaml. The first\n"
      "start (no saved GB28181 settings) and every reload end the process with status 0 once the\n"
      "settings are saved: run it under a supervisor that starts it again.\n",
      services::VERSION, sdk::driver::Settings::Usage().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // Looks through the arguments before anything else happens, so a help flag in any position
  // prints the text and exits with 0 without loading settings.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      PrintHelp();
      return 0;
    }
  }
  PrintVersion();
  engine::util::InitFatalLog();
  auto settings = sdk::driver::LoadSettings(argc, argv);
  services::CameraDriverOptions opts;
  opts.httpPort = settings.GetInt("http.port");
  // A shorter scheduler minute, for demos and tests of the state jobs.
  if (auto m = settings.GetString("jobs.minute"); !m.empty()) {
    // Text that does not parse, and a zero or negative duration, leave opts.minute at the default
    // of CameraDriverOptions, so a mistyped value does not stop the start.
    if (auto d = engine::util::ParseDuration(m); d && *d > std::chrono::nanoseconds(0)) opts.minute = *d;
  }
  auto app = sdk::driver::NewApp(settings);
  services::CameraDriver driver(std::move(opts));
  // Start gets the driver by reference, so the driver has to outlive this call; being the later
  // local, it is destroyed before app.
  app->Start(driver);
  return 0;
}
