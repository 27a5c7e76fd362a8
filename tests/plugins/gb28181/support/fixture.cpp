/*
 * Drives the plugin from a test without a network: a DeviceMsg is written out as SIP text, parsed,
 * handed to the dispatcher, and the reply is caught in an Answer. No thread is started for the
 * io_context, so its handlers progress on the test's thread while RunUntil, Poll or the destructor
 * runs it. Send joins these steps, while AddDevice skips the dispatcher and stores the device
 * directly.
 */
#include "plugins/gb28181/support/fixture.h"

#include "engine/util/task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>

namespace gbtest {

// The callback holds its own reference to the Answer, so a late reply still has somewhere to go
// after the sender stopped waiting. It locks the same mutex as Has and Get.
sip::ServerTx Capture(const std::shared_ptr<Answer>& a) {
  return sip::ServerTx::Capture([a](sip::Reply r) {
    std::lock_guard lk(a->mu);
    a->reply = std::move(r);
  });
}

sip::Request Parse(const DeviceMsg& m) {
  std::string text = m.method + " sip:34020000002000000001@" + m.request_host + " SIP/2.0\r\n";
  text += "Via: SIP/2.0/" + m.transport + " " + m.source + ";rport;branch=z9hG4bK1\r\n";
  // An empty user gives a From URI with a host only, the way to test a request that names no
  // device; To then gets the user "x".
  std::string from_uri = m.user.empty() ? "sip:" + m.request_host : "sip:" + m.user + "@3402000000";
  text += "From: <" + from_uri + ">;tag=1\r\n";
  text += "To: <sip:" + (m.user.empty() ? std::string("x") : m.user) + "@3402000000>\r\n";
  text += "Call-ID: " + m.call_id + "\r\nCSeq: 1 " + m.method + "\r\nMax-Forwards: 70\r\n";
  if (!m.expires.empty()) text += "Expires: " + m.expires + "\r\n";
  if (!m.authorization.empty()) text += "Authorization: " + m.authorization + "\r\n";
  if (!m.body.empty()) text += "Content-Type: Application/MANSCDP+xml\r\n";
  text += "Content-Length: " + std::to_string(m.body.size()) + "\r\n\r\n" + m.body;
  auto r = sip::ParseRequest(text, m.source, m.transport);
  if (!r) throw std::runtime_error("test request does not parse: " + r.error().text());
  return *r;
}

PluginFixture::PluginFixture(gb::GB28181Config conf, std::function<void(gb::GB28181Plugin::Options&)> tweak)
    : now(std::chrono::system_clock::now()), mono(engine::util::Clock::now()) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/gbtest.XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  gb::GB28181Plugin::Options o;
  o.executor = io_.get_executor();
  o.devices_file = dir_ + "/devices.json";
  // Both clocks read the fixture's public fields on each call, so a test moves time by assigning
  // to now or mono.
  o.now = [this] { return now; };
  o.mono_now = [this] { return mono; };
  o.query_device_info_unit = std::chrono::milliseconds(1);
  o.sip_t1x64 = std::chrono::milliseconds(2000);
  // Runs after the defaults above, so a test can override any of them before the plugin is built.
  if (tweak) tweak(o);
  plugin_ = std::make_unique<gb::GB28181Plugin>(std::move(conf), std::move(o));
}

PluginFixture::~PluginFixture() {
  auto* p = plugin_.get();
  // Shutdown is a coroutine and needs the io_context to run, here for at most 10 seconds. The
  // plugin goes next, and its directory last.
  boost::asio::co_spawn(io_, p->Shutdown(), boost::asio::detached);
  io_.restart();
  io_.run_for(std::chrono::seconds(10));
  plugin_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool PluginFixture::RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  // An io_context that ran out of work stays stopped, and further runs return at once until
  // restart is called.
  io_.restart();
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    io_.run_for(std::chrono::milliseconds(5));
    io_.restart();
  }
  return true;
}

void PluginFixture::Poll() {
  io_.restart();
  io_.poll();
}

std::optional<sip::Reply> PluginFixture::Send(const DeviceMsg& m) {
  auto a = std::make_shared<Answer>();
  auto tx = Capture(a);
  plugin_->OnRequest(Parse(m), tx);
  // Unanswered and not kept by anyone: the agent would send nothing.
  if (!tx.Responded() && tx.Holders() == 1) return std::nullopt;
  // A transaction still held may be answered later by work on the io_context.
  RunUntil([&] { return a->Has(); });
  if (!a->Has()) return std::nullopt;
  return a->Get();
}

std::shared_ptr<gb::Device> PluginFixture::AddDevice(const std::string& id, const std::string& source,
                                                     const std::string& transport) {
  DeviceMsg m;
  m.method = "REGISTER";
  m.user = id;
  m.expires = "3600";
  m.source = source;
  m.transport = transport;
  return plugin_->StoreDevice(id, Parse(m));
}

bool Like(std::string_view s, std::string_view pattern) {
  if (s.size() != pattern.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // '#' accepts '0' to '9' only: "a#" matches "a7" but neither "ab" nor "a#".
    if (pattern[i] == '#' ? (s[i] < '0' || s[i] > '9') : s[i] != pattern[i]) return false;
  }
  return true;
}

std::string DigestResponse(const std::string& user, const std::string& realm, const std::string& password,
                           const std::string& nonce, const std::string& uri) {
  auto md5 = [](const std::string& s) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(s.data(), s.size(), md, &len, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      // High half first: the byte 0xd4 becomes "d4".
      out += hex[md[i] >> 4];
      out += hex[md[i] & 15];
    }
    return out;
  };
  // The method is fixed to REGISTER, so the result does not fit a digest for other requests.
  return md5(md5(user + ":" + realm + ":" + password) + ":" + nonce + ":" + md5("REGISTER:" + uri));
}

}  // namespace gbtest
