// "run" latency: a cameraUp (continuous, so no follow-up stop) sent by the platform on the driver's
// WebSocket link, until the PTZ MESSAGE reaches the camera's SIP socket. The platform is the
// stand-in (in this process), the broker a real mosquitto, the driver and the camera the real
// executables. Prints median and 90th percentile over N commands.
//   driver_run_latency [N]   (default 100)
#include "sdk/support/support.h"
#include "support/http_client.h"
#include "tools/platform/platform.h"

#include <fmt/format.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kDev = "34020000001320000001";
constexpr const char* kChan = "34020000001310000001";

// The camera's standard output, line by line, each stamped when it was read.
struct CameraLines {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Clock::time_point>> lines;

  bool WaitFor(std::string_view needle, size_t from, Clock::time_point* at, std::chrono::seconds timeout) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, [&] {
      for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].first.find(needle) != std::string::npos) {
          if (at) *at = lines[i].second;
          return true;
        }
      }
      return false;
    });
  }
  size_t Size() {
    std::lock_guard lk(mu);
    return lines.size();
  }
};

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 100;
  std::string dir = testsupport::TempDir("run-latency");
  testsupport::Mosquitto broker;
  uint16_t sip = testsupport::FreeUdpPort(), media = testsupport::FreePort(), engine_http = testsupport::FreePort();

  tools::platform::Platform platform;
  Json models = Json::array(
      {Json{{"id", "m"},
            {"name", "cameras"},
            {"device", {{"settings", {{"enableconfig", true}, {"sipip", "127.0.0.1"}, {"sipport", sip}, {"mediaport", media}}}}},
            {"devices", Json::array({Json{{"id", "cam-1"}, {"device", {{"settings", {{"sipId", kDev}, {"sipChannel", kChan}}}}}}})}}});
  platform.SetDriverConfig(models.dump());
  uint16_t port = platform.Listen();
  testsupport::WriteFile(dir + "/etc/config.yaml",
                         fmt::format("log:\n  level: error\nhost: 127.0.0.1\nport: {}\ndriver:\n  id: drv\n  name: cameras\n"
                                     "mqtt:\n  host: 127.0.0.1\n  port: {}\n",
                                     port, broker.Port()));
  std::filesystem::create_directories(dir + "/media_server");
  testsupport::WriteFile(dir + "/media_server/config.yaml",
                         fmt::format("global:\n  http:\n    listenaddr: 127.0.0.1:{}\ngb28181:\n  listenaddr: 127.0.0.1\n  port:\n"
                                     "    sip: udp:{}\n    media: tcp:{}\n",
                                     engine_http, sip, media));
  std::map<std::string, std::string> env{{"VEXA_SETTING_DIR", dir + "/.vexa"}};
  // The first start saves the settings and ends; the second keeps running.
  {
    testsupport::Process first({CD_CAMERA_DRIVER}, env, dir, dir + "/driver1.log");
    if (first.Wait(60s) != 0) {
      std::fprintf(stderr, "the first start did not end with status 0:\n%s\n", first.Output().c_str());
      return 1;
    }
  }
  testsupport::Process driver({CD_CAMERA_DRIVER}, env, dir, dir + "/driver2.log");
  if (!testsupport::WaitUntil([&] { return platform.Connected(); }, 30s)) {
    std::fprintf(stderr, "the driver did not connect\n");
    return 1;
  }

  CameraLines cam;
  std::string cmd = fmt::format("{} --server 127.0.0.1:{} --device-id {} --channels {} 2>/dev/null", CD_CAMERA_SIM, sip, kDev, kChan);
  FILE* pipe = popen(cmd.c_str(), "r");
  std::thread reader([&] {
    char buf[512];
    while (fgets(buf, sizeof buf, pipe)) {
      std::lock_guard lk(cam.mu);
      cam.lines.emplace_back(buf, Clock::now());
      cam.cv.notify_all();
    }
  });
  Clock::time_point at;
  if (!cam.WaitFor("registered", 0, &at, 30s) || !cam.WaitFor("streaming", 0, &at, 30s)) {
    std::fprintf(stderr, "the camera did not register and stream\n");
    return 1;
  }

  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    size_t from = cam.Size();
    Json req{{"action", "run"},
             {"data", {{"nodeId", "cam-1"}, {"serialNo", std::to_string(i)},
                       {"command", {{"ops", Json::array({Json{{"action", "cameraUp"}, {"continue", true}}})}}}}}};
    auto t0 = Clock::now();
    auto reply = platform.Request(req);
    if (!reply || !cam.WaitFor("PTZ", from, &at, 10s)) {
      std::fprintf(stderr, "command %d got no PTZ line\n", i);
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(at - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("run → PTZ MESSAGE at the camera, %d commands: median %.2f ms, p90 %.2f ms, max %.2f ms\n", n,
              ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back());
  std::fflush(stdout);
  // popen's child gets SIGTERM from the shell's process group only through us.
  std::system("pkill -TERM -f 'camera-sim --server 127.0.0.1' >/dev/null 2>&1");
  pclose(pipe);
  reader.join();
  driver.Stop();
  std::filesystem::remove_all(dir);
  return 0;
}
