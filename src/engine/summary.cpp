/*
 * Gathers host figures from /proc and statvfs and turns them into JSON. CollectSummary drives the
 * readers, takes two processor samples a second apart and has FillSpeeds derive network speeds
 * from the previous result. That result and the event of a running collection live in one
 * Collector under a mutex, so callers that arrive during a collection wait for it and read its
 * result. LastSummary gives a copy without collecting.
 */
#include "engine/summary.h"

#include "engine/engine.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/statvfs.h>

namespace engine {

namespace summary_detail {
struct CpuTimes {
  uint64_t idle = 0;
  uint64_t total = 0;
};

// Sums ticks since boot from the first line of the file, so one result alone says little;
// CollectSummary uses the difference of two.
CpuTimes ReadCpu() {
  std::ifstream f("/proc/stat");
  std::string cpu;
  CpuTimes t;
  f >> cpu;
  uint64_t v[10] = {};
  for (int i = 0; i < 10 && f >> v[i]; ++i) {
  }
  // user nice system idle iowait irq softirq steal (guest time is inside user)
  for (int i = 0; i < 8; ++i) t.total += v[i];
  // Time spent waiting for I/O counts as idle, so a host blocked on its disk shows low use.
  t.idle = v[3] + v[4];
  return t;
}

Usage ReadMemory() {
  std::ifstream f("/proc/meminfo");
  std::string key, unit;
  uint64_t value = 0, total = 0, avail = 0;
  while (f >> key >> value) {
    std::getline(f, unit);
    if (key == "MemTotal:") total = value * 1024;
    if (key == "MemAvailable:") avail = value * 1024;
  }
  Usage u;
  u.Total = total >> 20;
  u.Free = avail >> 20;
  u.Used = (total - std::min(avail, total)) >> 20;
  u.Usage = total ? double(total - std::min(avail, total)) * 100.0 / double(total) : 0;
  return u;
}

Usage ReadDisk() {
  struct statvfs s {};
  Usage u;
  if (statvfs("/", &s) != 0) return u;
  uint64_t total = uint64_t(s.f_blocks) * s.f_frsize;
  uint64_t free = uint64_t(s.f_bavail) * s.f_frsize;
  uint64_t used = (uint64_t(s.f_blocks) - uint64_t(s.f_bfree)) * s.f_frsize;
  u.Total = total >> 30;
  u.Free = free >> 30;
  u.Used = used >> 30;
  // The base is used plus free, not Total, because f_bavail leaves out reserved blocks: of 100
  // blocks with 20 free and 15 available, 80 * 100 / 95 gives 84.2.
  u.Usage = used + free ? double(used) * 100.0 / double(used + free) : 0;
  return u;
}

std::vector<NetWorkInfo> ReadNet() {
  std::ifstream f("/proc/net/dev");
  std::string line;
  std::vector<NetWorkInfo> out;
  std::getline(f, line);
  std::getline(f, line);
  while (std::getline(f, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    NetWorkInfo n;
    n.Name = line.substr(0, colon);
    n.Name.erase(0, n.Name.find_first_not_of(' '));
    std::istringstream in(line.substr(colon + 1));
    uint64_t v[9] = {};
    for (auto& x : v) in >> x;
    n.Receive = v[0];
    // The receive side has eight columns, so index 8 is the first transmit column, the bytes sent.
    n.Sent = v[8];
    out.push_back(n);
  }
  return out;
}

struct Collector {
  std::mutex mu;
  Summary last;
  std::shared_ptr<util::Event> running;  // set while a collection is on
};
Collector& C() {
  static Collector c;
  return c;
}
}  // namespace summary_detail
using namespace summary_detail;

// An interface without a match in prev keeps speed 0. Receive going from 5000 to 8000 over 2
// seconds gives 1500.
void FillSpeeds(std::vector<NetWorkInfo>& now, const std::vector<NetWorkInfo>& prev, uint64_t seconds) {
  for (auto& n : now) {
    n.ReceiveSpeed = n.SentSpeed = 0;
    if (seconds == 0) continue;
    for (auto& p : prev) {
      if (p.Name != n.Name) continue;
      // Counters that went back (interface reset) give 0, not a wrapped huge speed.
      n.ReceiveSpeed = n.Receive >= p.Receive ? (n.Receive - p.Receive) / seconds : 0;
      n.SentSpeed = n.Sent >= p.Sent ? (n.Sent - p.Sent) / seconds : 0;
    }
  }
}

Summary LastSummary() {
  std::lock_guard lk(C().mu);
  return C().last;
}

asio::awaitable<Summary> CollectSummary() {
  auto& c = C();
  std::shared_ptr<util::Event> done, other;
  {
    std::lock_guard lk(c.mu);
    if (c.running) {
      other = c.running;
    } else if (c.last.collected && std::chrono::steady_clock::now() - c.last.at < std::chrono::seconds(1)) {
      co_return c.last;
    } else {
      done = c.running = util::Event::Create();
    }
  }
  // The lock is released by here: a mutex must not be held across a co_await, which may resume on
  // another thread.
  if (other) {
    co_await other->Wait();
    co_return LastSummary();
  }
  Summary s;
  s.at = std::chrono::steady_clock::now();
  s.Memory = ReadMemory();
  s.HardDisk = ReadDisk();
  s.NetWork = ReadNet();
  CpuTimes a = ReadCpu();
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(1));
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  CpuTimes b = ReadCpu();
  uint64_t dt = b.total - a.total;
  // With 400 ticks passed and 300 of them idle this gives 25. The min also covers an idle counter
  // that went back, whose wrapped difference then yields 0.
  s.CPUUsage = dt ? double(dt - std::min(dt, b.idle - a.idle)) * 100.0 / double(dt) : 0;
  s.collected = true;
  {
    std::lock_guard lk(c.mu);
    uint64_t secs = c.last.collected ? uint64_t(std::chrono::duration_cast<std::chrono::seconds>(s.at - c.last.at).count()) : 0;
    FillSpeeds(s.NetWork, c.last.NetWork, secs);
    c.last = s;
    c.running.reset();
  }
  // Set comes after last is stored, so woken waiters find the new result; done keeps the event
  // alive although running was reset.
  done->Set();
  co_return s;
}

std::string SummaryJSON(const Summary& s) {
  using Json = nlohmann::ordered_json;
  auto usage = [](const Usage& u) { return Json{{"Total", u.Total}, {"Free", u.Free}, {"Used", u.Used}, {"Usage", u.Usage}}; };
  Json net = Json::array();
  for (auto& n : s.NetWork) {
    net.push_back(Json{{"Name", n.Name}, {"Receive", n.Receive}, {"Sent", n.Sent}, {"ReceiveSpeed", n.ReceiveSpeed},
                       {"SentSpeed", n.SentSpeed}});
  }
  Json j{{"Address", s.Address}, {"Memory", usage(s.Memory)}, {"CPUUsage", s.CPUUsage},
         {"HardDisk", usage(s.HardDisk)}, {"NetWork", s.collected ? net : Json(nullptr)}, {"Streams", Json::parse(StreamSummariesJSON())}};
  // Bytes that are not valid UTF-8, say in an interface name, are replaced; the default handler
  // would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace engine
