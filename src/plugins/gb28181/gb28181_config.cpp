/*
 * Turns port texts into numeric settings and ties the engine's record to the one running plugin
 * object. The engine's first configuration event builds that object from a copy of the settings,
 * publishes it in the mutex-guarded slot and starts it; later stream events are forwarded to
 * whatever the slot then holds. Locks are held just long enough to copy or swap a member, never
 * across a hook, a start or an await.
 */
#include "plugins/gb28181/gb28181_config.h"

#include "plugins/gb28181/engine_streams.h"
#include "plugins/gb28181/gb28181_plugin.h"

#include "engine/executor.h"
#include "engine/stream.h"
#include "engine/util/task.h"
#include "engine/util/text.h"

#include <charconv>

namespace plugins::gb28181 {

namespace {
// Accepts plain digits filling the whole text, from 0 to 65535. "5060x" stops early and "70000" is
// too large, so both fail, and out is written only on success.
bool ParsePort(std::string_view s, uint16_t& out) {
  if (s.empty()) return false;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

std::vector<uint16_t> ParsePortSetting(std::string_view text, std::string* protocol) {
  auto colon = text.find(':');
  std::string_view proto = colon == std::string_view::npos ? text : text.substr(0, colon);
  std::string_view ports = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  if (protocol) *protocol = std::string(proto);
  auto dash = ports.find('-');
  // A range needs exactly one dash and rising bounds: "tcp:58200-59200" gives both ports.
  // "tcp:200-100" falls through to the single-port parse, where the dash makes it fail, so the
  // result is empty.
  if (dash != std::string_view::npos && ports.find('-', dash + 1) == std::string_view::npos) {
    uint16_t a, b;
    if (ParsePort(ports.substr(0, dash), a) && ParsePort(ports.substr(dash + 1), b) && a < b) return {a, b};
  }
  uint16_t n;
  if (ParsePort(ports, n)) return {n};
  return {};
}

void GB28181Config::ApplyPortSettings() {
  // Text equal to the default counts as not set, so a SipPort given under the old key survives.
  if (Port.Sip != "udp:5060") {
    auto ports = ParsePortSetting(Port.Sip);
    if (!ports.empty()) SipPort = ports[0];
  }
  if (Port.Media != "tcp:58200") {
    std::string proto;
    auto ports = ParsePortSetting(Port.Media, &proto);
    if (!ports.empty()) MediaNetwork = proto;
    if (ports.size() == 2) {
      MediaPortMin = ports[0];
      MediaPortMax = ports[1];
    } else if (ports.size() == 1) {
      // A single port clears the range: "udp:6000" leaves both bounds 0 and MediaPort 6000,
      // whereas a range leaves MediaPort alone.
      MediaPortMin = 0;
      MediaPortMax = 0;
      MediaPort = ports[0];
    }
  }
}

bool GB28181Config::IsMediaNetworkTCP() const { return engine::util::ToLower(MediaNetwork) == "tcp"; }

void GB28181Config::OnEvent(const engine::Event& e) {
  if (e.As<engine::FirstConfig>()) {
    Start();
    return;
  }
  auto rt = Runtime();
  if (!rt) return;
  if (auto* ip = e.As<engine::InvitePublish>()) {
    rt->OnInvitePublish(ip->Target);
  } else if (auto* pub = e.As<engine::SEpublish>()) {
    if (pub->Target) rt->OnStreamPublish(pub->Target->Path);
  } else if (auto* closed = e.As<engine::SEclose>()) {
    // The stream's address serves purely as a number, to be compared with the identity stored for
    // the dialog.
    if (closed->Target) rt->OnStreamClose(closed->Target->Path, reinterpret_cast<uintptr_t>(&*closed->Target));
  }
}

void GB28181Config::SetOptionsHook(std::function<void(GB28181PluginOptions&)> hook) {
  std::lock_guard lk(rt_.mu);
  rt_.hook = std::move(hook);
}

std::shared_ptr<GB28181Plugin> GB28181Config::Runtime() const {
  std::lock_guard lk(rt_.mu);
  return rt_.plugin;
}

namespace {
// Holding the pointer by value keeps the old plugin alive until its shutdown has finished.
boost::asio::awaitable<void> ShutdownPlugin(std::shared_ptr<GB28181Plugin> p) { co_await p->Shutdown(); }
}  // namespace

void GB28181Config::Start() {
  engine::Plugin* self = nullptr;
  for (auto* p : engine::PluginList()) {
    if (p->Config == this) self = p;
  }
  GB28181PluginOptions o;
  o.executor = engine::Executor();
  if (self) {
    o.parent = self->Context;
    o.logger = self->Logger;
  }
  o.streams = std::make_shared<EngineStreams>();
  std::function<void(GB28181PluginOptions&)> hook;
  {
    std::lock_guard lk(rt_.mu);
    // Copied out so the hook runs unlocked; one that called Runtime() under this mutex would
    // deadlock.
    hook = rt_.hook;
  }
  if (hook) hook(o);
  // Read after the hook, which may replace it, and before the options are moved away.
  auto ex = o.executor;
  // The plugin works on a snapshot: settings are final once the engine hands them over.
  auto rt = std::make_shared<GB28181Plugin>(*this, std::move(o));
  std::shared_ptr<GB28181Plugin> old;
  {
    std::lock_guard lk(rt_.mu);
    old = std::exchange(rt_.plugin, rt);
  }
  // Left over from an earlier engine run that was not shut down.
  if (old) engine::util::SpawnDetached(ex, ShutdownPlugin(std::move(old)), "gb28181 shutdown");
  rt->FirstConfig();
}

boost::asio::awaitable<void> GB28181Config::Shutdown() {
  std::shared_ptr<GB28181Plugin> rt;
  {
    std::lock_guard lk(rt_.mu);
    // Emptying the slot first makes later events find no plugin and a second call do nothing.
    rt = std::move(rt_.plugin);
  }
  if (rt) co_await rt->Shutdown();
}

}  // namespace plugins::gb28181
