#pragma once
// A GB28181 plugin on a private io_context with a settable wall clock, captured log lines and
// its device list in a temporary directory. Devices' requests are parsed by the stack's own
// parser from SIP text, as they arrive on the wire.
#include "plugins/gb28181/gb28181_plugin.h"
#include "plugins/gb28181/sip/agent.h"
#include "support/engine_log_capture.h"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace gbtest {

namespace gb = plugins::gb28181;
namespace sip = plugins::gb28181::sip;

inline const std::string kDevice = "34020000001110000001";
inline const std::string kChannel = "34020000001320000001";

// The answer a handler gave, if any.
struct Answer {
  std::mutex mu;
  std::optional<sip::Reply> reply;
  bool Has() {
    std::lock_guard lk(mu);
    return reply.has_value();
  }
  sip::Reply Get() {
    std::lock_guard lk(mu);
    return *reply;
  }
};
sip::ServerTx Capture(const std::shared_ptr<Answer>& a);

// A request text from a device: From user, method, body; Expires and Authorization optional.
struct DeviceMsg {
  std::string method = "MESSAGE";
  std::string user = kDevice;
  std::string body;
  std::string expires;        // REGISTER: empty omits the header
  std::string authorization;  // full header value, empty for none
  std::string request_host = "127.0.0.1";
  std::string source = "127.0.0.1:15060";
  std::string transport = "UDP";
  std::string call_id = "1@test";
};
sip::Request Parse(const DeviceMsg& m);

class PluginFixture {
 public:
  explicit PluginFixture(gb::GB28181Config conf = {}, std::function<void(gb::GB28181Plugin::Options&)> tweak = {});
  ~PluginFixture();

  gb::GB28181Plugin& plugin() { return *plugin_; }
  boost::asio::io_context& io() { return io_; }
  std::string dir() const { return dir_; }
  std::string devices_file() const { return dir_ + "/devices.json"; }

  // Wall clock and monotonic clock seen by the plugin.
  gb::Time now;
  engine::util::Clock::time_point mono;

  // Runs the io_context until pred holds or the deadline passes; pred's final value.
  bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline = std::chrono::seconds(5));
  // Runs handlers that are ready now.
  void Poll();

  // Hands a request to the plugin's dispatcher and waits for the answer when one comes; none
  // when the handler let the transaction go unanswered.
  std::optional<sip::Reply> Send(const DeviceMsg& m);

  // A device entered as a REGISTER from source would enter it (authentication off).
  std::shared_ptr<gb::Device> AddDevice(const std::string& id = kDevice, const std::string& source = "127.0.0.1:15060",
                                        const std::string& transport = "UDP");

  testsupport::EngineLogCapture log;

 private:
  boost::asio::io_context io_;
  std::string dir_;
  std::unique_ptr<gb::GB28181Plugin> plugin_;
};

// True when s has the shape of pattern, where each '#' stands for one decimal digit and every
// other character for itself.
bool Like(std::string_view s, std::string_view pattern);

// Computes the RFC 2617 digest response a device sends (MD5, no qop).
std::string DigestResponse(const std::string& user, const std::string& realm, const std::string& password,
                           const std::string& nonce, const std::string& uri);

}  // namespace gbtest
