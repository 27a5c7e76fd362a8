#pragma once
// Runs sipp as the SIP peer of a test: a child process on 127.0.0.1 with a scenario from
// tests/plugins/gb28181/sipp/, stopped when the handle goes.
#include "support/ports.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace gbtest {

using testsupport::FreePort;
using testsupport::WaitBound;

// Path of a scenario file by name.
std::string Scenario(const std::string& name);

struct SippOptions {
  std::string scenario;      // file name under tests/plugins/gb28181/sipp/
  bool tcp = false;
  uint16_t local_port = 0;   // 0: a free one
  std::string remote;        // "127.0.0.1:port"; empty for a server scenario
  int calls = 1;
  std::vector<std::pair<std::string, std::string>> keys;  // -key name value
  std::vector<std::string> extra;                          // more arguments
  std::chrono::seconds timeout{20};
};

class Sipp {
 public:
  explicit Sipp(SippOptions o);
  ~Sipp();
  Sipp(const Sipp&) = delete;
  Sipp& operator=(const Sipp&) = delete;

  uint16_t port() const { return port_; }
  // Waits until the scenario bound its port (server scenarios).
  bool WaitReady(std::chrono::milliseconds deadline = std::chrono::seconds(5)) const;
  // Waits for the process to end; its exit status (0: every call passed), -1 on time-out.
  int Wait(std::chrono::milliseconds deadline = std::chrono::seconds(30));
  // The exit status once the process ended, without waiting.
  std::optional<int> Poll();
  // sipp's own error log, for failure messages.
  std::string Errors() const;

 private:
  SippOptions o_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string dir_;
};

}  // namespace gbtest
