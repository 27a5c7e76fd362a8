// platform-standin: the stand-in IoT platform as a process, for `make run` and scripts.
//   platform-standin [--listen HOST:PORT] [--config FILE] [--port-file FILE] [--ak AK --sk SK]
// Port 0 picks a free port; the chosen one is printed and, with --port-file, written there.
#include "tools/platform/platform.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0", config_file, port_file, ak, sk;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--listen") listen = argv[i + 1];
    else if (a == "--config") config_file = argv[i + 1];
    else if (a == "--port-file") port_file = argv[i + 1];
    else if (a == "--ak") ak = argv[i + 1];
    else if (a == "--sk") sk = argv[i + 1];
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  auto colon = listen.rfind(':');
  std::string host = listen.substr(0, colon);
  int port = std::stoi(listen.substr(colon + 1));

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the platform's thread inherits the mask

  tools::platform::Platform p;
  if (!config_file.empty()) {
    std::ifstream in(config_file);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", config_file.c_str());
      return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    p.SetDriverConfig(ss.str());
  }
  if (!ak.empty() || !sk.empty()) p.SetCredentials(ak, sk);
  auto bound = p.Listen(host, static_cast<uint16_t>(port));
  if (!bound) {
    std::fprintf(stderr, "cannot listen on %s\n", listen.c_str());
    return 1;
  }
  if (!port_file.empty()) std::ofstream(port_file) << bound << "\n";
  std::printf("platform-standin listening on %s:%u\n", host.c_str(), bound);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
