// Whole SIP requests as a device may send them, through the stack's parser into the plugin's
// REGISTER, MESSAGE, NOTIFY and BYE handlers (authentication on, one device registered).
#include "plugins/gb28181/gb28181_plugin.h"
#include "plugins/gb28181/sip/agent.h"

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace gb = plugins::gb28181;

namespace {
// One instance serves all inputs, so what one request changes in the plugin is still there for the
// next, until Reset.
struct Harness {
  // Declared before plugin so that it is destroyed after it: the plugin is given this context's
  // executor.
  boost::asio::io_context io;
  std::unique_ptr<gb::GB28181Plugin> plugin;
  int runs = 0;

  Harness() {
    gb::GB28181Config conf;
    conf.Password = "12345678";
    gb::GB28181Plugin::Options o;
    o.executor = io.get_executor();
    o.devices_file = "/dev/null";
    o.query_device_info_unit = {};
    plugin = std::make_unique<gb::GB28181Plugin>(conf, o);
    Reset();
  }
  // Drops whatever devices and nonces earlier inputs left, then puts back one online device and
  // its nonce under the same ID.
  void Reset() {
    plugin->Devices.Clear();
    plugin->DeviceNonce.Clear();
    auto d = std::make_shared<gb::Device>("34020000001110000001", plugin.get(), engine::log::Logger());
    d->SetStatus(gb::DeviceOnlineStatus);
    plugin->Devices.Set(d->ID, d);
    plugin->DeviceNonce.Set(d->ID, "12345678901234567890123456789012");
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness h;
  auto req = plugins::gb28181::sip::ParseRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (req.ok()) {
    h.plugin->OnRequest(*req, plugins::gb28181::sip::ServerTx::Capture([](plugins::gb28181::sip::Reply) {}));
    // A poll that runs out of work leaves the context stopped, and without restart the next poll
    // would run no handlers.
    h.io.restart();
    h.io.poll();
  }
  // Unparsable inputs count too: the 256th, 512th and so on end with a Reset.
  if (++h.runs % 256 == 0) h.Reset();
  return 0;
}
