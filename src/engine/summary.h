#pragma once
// The host summary: memory, disk, network speeds and processor use, collected at most once a
// second and shared by concurrent callers.
#include "engine/util/event.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace engine {

namespace asio = boost::asio;

struct NetWorkInfo {
  std::string Name;
  uint64_t Receive = 0;
  uint64_t Sent = 0;
  uint64_t ReceiveSpeed = 0;
  uint64_t SentSpeed = 0;
};

struct Usage {
  uint64_t Total = 0;
  uint64_t Free = 0;
  uint64_t Used = 0;
  double Usage = 0;
};

struct Summary {
  std::string Address;
  engine::Usage Memory;  // MiB
  double CPUUsage = 0;
  engine::Usage HardDisk;  // GiB
  std::vector<NetWorkInfo> NetWork;
  bool collected = false;  // false until the first collection ended (no network list yet)
  std::chrono::steady_clock::time_point at{};
};

// A fresh collection, or the last one when it is less than a second old or another caller is
// collecting (then after that collection ends). Takes about a second: the processor sample.
asio::awaitable<Summary> CollectSummary();
Summary LastSummary();
// The summary as the API sends it.
std::string SummaryJSON(const Summary& s);

// Speeds for the interfaces of now against prev, matched by name, over whole seconds.
void FillSpeeds(std::vector<NetWorkInfo>& now, const std::vector<NetWorkInfo>& prev, uint64_t seconds);

}  // namespace engine
