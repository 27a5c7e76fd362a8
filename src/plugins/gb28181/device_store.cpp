// Entering devices into the registry and keeping the device list file.
#include "plugins/gb28181/gb28181_plugin.h"
#include "plugins/gb28181/registry_json.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace plugins::gb28181 {

namespace asio = boost::asio;
using namespace engine::log;

namespace {

// This machine's IPv4 address for outgoing traffic toward the internet; connecting a UDP socket
// only consults the routing table, nothing is sent.
std::string OutboundIPv4() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return {};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(80);
  inet_pton(AF_INET, "8.8.8.8", &a.sin_addr);
  std::string out;
  // Connecting makes the kernel pick the local address for that route, which getsockname then
  // reads back. If either call fails the result stays empty.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      char buf[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf);
      out = buf;
    }
  }
  ::close(fd);
  return out;
}

std::string UpToLastDot(const std::string& s) {
  auto p = s.rfind('.');
  return p == std::string::npos ? s : s.substr(0, p);
}

}  // namespace

// Picks the address used for both SIP and media toward this device, and adds the inputs and the
// choice to fields for the caller's log line. A configured SipIP wins over everything; the
// outbound address is looked up only when nothing else gave one.
std::string GB28181Plugin::ChooseAddress(const sip::Request& req, Fields& fields) const {
  const std::string& device_ip = req.source;
  const std::string& serv_ip = req.uri_host;
  std::string route = Route(serv_ip);
  std::string choice;
  if (device_ip.find('.') != std::string::npos && serv_ip.find('.') != std::string::npos &&
      (UpToLastDot(device_ip) == UpToLastDot(serv_ip) || route.empty())) {
    choice = serv_ip;
  } else {
    choice = route;
  }
  if (!conf_.SipIP.empty()) {
    choice = conf_.SipIP;
  } else if (choice.empty()) {
    choice = OutboundIPv4();
  }
  fields.push_back(Str("deviceIp", device_ip));
  fields.push_back(Str("servIp", serv_ip));
  fields.push_back(Str("sipIP", choice));
  fields.push_back(Str("mediaIp", choice));
  return choice;
}

// Refreshes a known device or enters a new one, and returns the one in the registry. A known
// device keeps its status, register time, SIP and media addresses and transport; only its address
// and the times it was heard change.
std::shared_ptr<Device> GB28181Plugin::StoreDevice(const std::string& id, const sip::Request& req) {
  Time now = Now();
  auto mono = Mono();
  if (auto existing = Devices.Get(id)) {
    auto& d = *existing;
    d->Update([&](DeviceFields& f) {
      f.UpdateTime = now;
      f.Heard = mono;
      f.NetAddr = req.source;
      f.Addr = req.from;
    });
    d->Logger().Info("UpdateDevice", {Str("netaddr", req.source)});
    return d;
  }
  auto d = std::make_shared<Device>(id, this, Logger().With({Str("id", id)}));
  Fields fields;
  std::string addr = ChooseAddress(req, fields);
  d->Update([&](DeviceFields& f) {
    f.RegisterTime = now;
    f.UpdateTime = now;
    f.Heard = mono;
    f.Status = std::string(DeviceRegisterStatus);
    f.Addr = req.from;
    f.SipIP = addr;
    f.MediaIP = addr;
    f.NetAddr = req.source;
    f.SipNetwork = req.transport;
  });
  d->Logger().Info("StoreDevice", std::move(fields));
  // Another request may have entered the same ID since the lookup above. The device already stored
  // then wins, this one is dropped, and only the caller that really inserted saves the list.
  auto [stored, existed] = Devices.LoadOrStore(id, d);
  if (!existed) SaveDevices();
  return stored;
}

// Brings a known device back to registered status with the addresses of this request, which also
// gives a device restored from the file the address it lacked. RegisterTime is not touched.
void GB28181Plugin::RecoverDevice(Device& d, const sip::Request& req) {
  Fields fields;
  std::string addr = ChooseAddress(req, fields);
  d.Logger().Info("RecoverDevice", std::move(fields));
  Time now = Now();
  auto mono = Mono();
  d.Update([&](DeviceFields& f) {
    f.Addr = req.from;
    f.Status = std::string(DeviceRegisterStatus);
    f.SipIP = addr;
    f.MediaIP = addr;
    f.NetAddr = req.source;
    f.UpdateTime = now;
    f.Heard = mono;
    f.SipNetwork = req.transport;
  });
}

void GB28181Plugin::ReadDevices() {
  std::ifstream in(opts_.devices_file, std::ios::binary);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  auto list = ParseDevicesJSON(ss.str());
  if (!list) return;
  Time now = Now();
  for (auto& s : *list) {
    // With a validity of 3600 s, an entry last updated exactly 3600 s ago is skipped and one of
    // 3599 s is kept.
    if (s.ID.empty() || now - s.fields.UpdateTime >= conf_.RegisterValidity) continue;
    auto d = std::make_shared<Device>(s.ID, this, Logger().With({Str("id", s.ID)}));
    d->SetSN(s.SN);
    // An update time ahead of the wall clock would give a negative age and put Heard in the
    // future; it counts as heard just now instead.
    auto age = std::max(now - s.fields.UpdateTime, Time::duration::zero());
    // Carries the age over to the monotonic clock: a device last heard 600 s ago starts 600 s old,
    // not fresh.
    auto heard = Mono() - std::chrono::duration_cast<engine::util::Clock::duration>(age);
    d->Update([&](DeviceFields& f) {
      f = s.fields;
      f.Heard = heard;
      f.Status = std::string(DeviceRecoverStatus);
      // With the address empty, SipRequestForResponse refuses to send until a request from the
      // device supplies one.
      f.Addr = {};
    });
    Devices.Set(s.ID, d);
  }
}

namespace {
asio::awaitable<void> SaveLoop(std::function<void()> write) {
  write();
  co_return;
}
}  // namespace

// Keeps at most one writer running. save_state_ is 0 when idle, 1 while writing and 2 when another
// save was asked for meanwhile; three calls during one write lead to a single further write.
void GB28181Plugin::SaveDevices() {
  {
    std::lock_guard lk(save_mu_);
    if (save_state_ != 0) {
      save_state_ = 2;
      return;
    }
    save_state_ = 1;
  }
  Spawn(SaveLoop([this] {
          while (true) {
            // Runs without save_mu_, so callers of SaveDevices don't wait for the disk.
            WriteDevicesFile();
            // Checking for a new request and going idle happen under one lock; otherwise a request
            // arriving between them would be lost.
            std::lock_guard lk(save_mu_);
            if (save_state_ == 2) {
              save_state_ = 1;
              continue;
            }
            save_state_ = 0;
            return;
          }
        }),
        "gb28181 save devices");
}

void GB28181Plugin::WriteDevicesFile() {
  std::vector<std::shared_ptr<Device>> list;
  for (auto& [id, d] : Devices.Snapshot()) list.push_back(d);
  std::string text = DevicesJSON(list, 1) + "\n";
  int fd = ::open(opts_.devices_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t off = 0;
  // A write may take only part of the text, so the loop goes on from where the last one stopped.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace plugins::gb28181
