// Signalling load: N cameras (sipp, one call each) register with digest authentication and then
// send a keepalive every K seconds (cameras default to 60). Prints the time until all are
// registered and the plugin's CPU use (share of one core) over two keepalive rounds. Loopback only.
//   build/bench/bench/gb28181_register_load [devices=1000] [rate=500] [keepalive_s=60]
#include "plugins/gb28181/gb28181_plugin.h"
#include "support/http_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;
namespace gb = plugins::gb28181;
using namespace std::chrono;

namespace {
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}
}  // namespace

int main(int argc, char** argv) {
  int devices = argc > 1 ? std::atoi(argv[1]) : 1000;
  int rate = argc > 2 ? std::atoi(argv[2]) : 500;
  int keepalive = argc > 3 ? std::atoi(argv[3]) : 60;
  if (devices <= 0 || rate <= 0 || keepalive <= 0) {
    std::fprintf(stderr, "usage: gb28181_register_load [devices=1000] [rate=500] [keepalive_s=60]\n");
    return 2;
  }

  std::string ids = "/tmp/gb28181_load_ids.csv";
  {
    std::ofstream out(ids);
    out << "SEQUENTIAL\n";
    for (int i = 0; i < devices; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "3402000000132%07d", i);
      out << id << "\n";
    }
  }

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  gb::GB28181Config conf;
  conf.ListenAddr = "127.0.0.1";
  conf.SipPort = testsupport::FreeUdpPort();
  conf.Username = "admin";
  conf.Password = "12345678";
  conf.InviteMode = 0;
  gb::GB28181Plugin::Options o;
  o.executor = io.get_executor();
  o.devices_file = "/tmp/gb28181_load_devices.json";
  auto plugin = std::make_unique<gb::GB28181Plugin>(conf, o);
  plugin->StartServers();

  std::string scenario = std::string(CD_SOURCE_DIR) + "/bench/sipp/register_keepalive.xml";
  // Cameras answer the server's catalog and device queries; unanswered, each one would be
  // retransmitted for 32 s and the steady state would measure retransmissions.
  std::string answers = std::string(CD_SOURCE_DIR) + "/bench/sipp/answer_queries.xml";
  std::string remote = "127.0.0.1:" + std::to_string(conf.SipPort);
  std::vector<std::string> args = {"sipp", "-sf", scenario, "-inf", ids, "-i", "127.0.0.1", "-t", "u1",
                                   "-r", std::to_string(rate), "-m", std::to_string(devices), "-l",
                                   std::to_string(devices), "-nostdin", "-oocsf", answers, "-set", "keepalive",
                                   std::to_string(keepalive * 1000), remote};
  std::vector<char*> argv2;
  for (auto& a : args) argv2.push_back(a.data());
  argv2.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/tmp/gb28181_load_sipp.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, "/tmp/gb28181_load_sipp.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid;
  auto t0 = steady_clock::now();
  if (posix_spawnp(&pid, "sipp", &fa, nullptr, argv2.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start sipp\n");
    return 1;
  }
  while (plugin->Devices.Len() < static_cast<size_t>(devices) && steady_clock::now() - t0 < seconds(60)) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  double reg = duration<double>(steady_clock::now() - t0).count();
  std::printf("registered %zu of %d devices in %.2f s (sipp call rate %d/s)\n", plugin->Devices.Len(), devices, reg,
              rate);

  // Steady state: the registration's catalog and device queries are over; two keepalive rounds.
  std::this_thread::sleep_for(seconds(5));
  double c0 = CpuSeconds();
  auto w0 = steady_clock::now();
  std::this_thread::sleep_for(seconds(2 * keepalive));
  double cpu = (CpuSeconds() - c0) / duration<double>(steady_clock::now() - w0).count();
  std::printf("steady keepalives every %d s: %.2f%% of one core (plugin and its SIP thread)\n", keepalive, cpu * 100);

  ::kill(pid, SIGTERM);
  int st;
  ::waitpid(pid, &st, 0);
  boost::asio::co_spawn(io, plugin->Shutdown(), boost::asio::detached);
  work.reset();
  runner.join();
  return 0;
}
