/*
 * Holds the plugin's process-wide settings and connects them to the engine. Accepted TCP
 * connections are handed to sessions, and engine events are turned into pulls and pushes. The
 * first configuration event opens the shared UDP ports before it starts the configured pulls.
 * Those ports sit behind a mutex, are given out as shared pointers and are dropped when the
 * plugin's context is cancelled.
 */
#include "plugins/rtsp/rtsp_config.h"

#include "engine/config/tcp.h"
#include "engine/engine_state.h"
#include "engine/stream.h"
#include "plugins/rtsp/client.h"
#include "plugins/rtsp/session.h"
#include "plugins/rtsp/udp_ports.h"

#include <mutex>
#include <shared_mutex>

namespace plugins::rtsp {

namespace log = engine::log;
namespace util = engine::util;

RTSPConfig& Config() {
  static RTSPConfig c;
  return c;
}

engine::Plugin* InstallRTSPPlugin() {
  if (auto* p = engine::FindPlugin("RTSP")) return p;
  return engine::InstallPlugin(Config(), {.name = "", .defaultYaml = "tcp:\n  listenaddr: :554\n"});
}

namespace {

engine::Plugin* Self() { return engine::FindPlugin("RTSP"); }

std::mutex ports_mu;
std::shared_ptr<UDPPorts> ports;
// The sockets belong to the engine's run: they go when it ends, before its io_context does.
util::Context::Registration ports_end;
util::TaskGroup& UDPTasks() {
  static util::TaskGroup g;
  return g;
}

void OpenPorts(engine::Plugin& p, const RTSPConfig& c) {
  std::unique_lock lk(ports_mu);
  ports.reset();
  // The cancel callback takes ports_mu too, and the mutex is not recursive. Releasing it around
  // the reset rules out a deadlock with a callback that is running.
  lk.unlock();
  ports_end.Reset();
  lk.lock();
  // Leaving either address empty turns RTP over UDP off; Ports() then returns null and sessions
  // refuse UDP transports.
  if (c.UdpAddr.empty() || c.UdpAddrRTCP.empty()) return;
  auto opened = UDPPorts::Open(engine::state::Executor(), c.UdpAddr, c.UdpAddrRTCP);
  if (!opened) {
    p.Logger.Error("RTSP cannot open its UDP ports " + c.UdpAddr + " / " + c.UdpAddrRTCP +
                       ", RTP over UDP is off (RTSP over TCP still works); set rtsp.udpaddr and rtsp.udpaddrrtcp "
                       "(or RTSP_UDPADDR, RTSP_UDPADDRRTCP) to free ports",
                   {log::Str("udpaddr", c.UdpAddr), log::Str("udpaddrrtcp", c.UdpAddrRTCP), log::Err(opened.error())});
    return;
  }
  ports = *opened;
  ports->Start(p.Context, UDPTasks());
  // Unlocked before registering for the same reason: the callback could not take the lock if it
  // ran at once.
  lk.unlock();
  ports_end = p.Context.OnCancel([] {
    std::lock_guard lk(ports_mu);
    ports.reset();
  });
}

}  // namespace

std::shared_ptr<UDPPorts> RTSPConfig::Ports() const {
  std::lock_guard lk(ports_mu);
  // The caller gets its own reference, so ports it already uses stay valid after the global one is
  // reset.
  return ports;
}

asio::awaitable<void> RTSPConfig::ServeTCP(std::shared_ptr<engine::config::TCPConn> conn) {
  auto* p = Self();
  if (!p || conn->TLS()) {
    conn->Close();
    co_return;
  }
  std::string remote = conn->RemoteAddr();
  // Moved out of the connection into shared ownership, because the session, its sender and its
  // closer all use the socket.
  auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(conn->Socket()));
  if (SendBuffer > 0) {
    util::error_code ignored;
    // A refused size is ignored; the connection then works with the buffer it has.
    sock->set_option(asio::socket_base::send_buffer_size(SendBuffer), ignored);
  }
  co_await ServeSession(*this, *p, std::move(sock), std::move(remote));
}

bool RTSPConfig::OnListenError(const std::string& addr, const engine::util::Error& err) {
  if (auto* p = Self()) {
    p->Logger.Error("RTSP listener cannot open " + addr +
                        ", the RTSP server is off; set rtsp.tcp.listenaddr (or RTSP_TCP_LISTENADDR) to a free port",
                    {log::Str("addr", addr), log::Err(err)});
  }
  return true;
}

void RTSPConfig::OnEvent(const engine::Event& e) {
  auto* p = Self();
  if (!p) return;
  if (e.As<engine::FirstConfig>()) {
    OpenPorts(*p, *this);
    std::map<std::string, std::string> entries;
    {
      // Copied under the lock so that the pulls start without holding it.
      std::shared_lock lk(Pull.PullOnStartLocker.get());
      entries = Pull.PullOnStart;
    }
    for (auto& [path, url] : entries) StartRTSPPull(*p, path, url);
  } else if (auto* inv = e.As<engine::InvitePublish>()) {
    auto url = Pull.CheckPullOnSub(inv->Target);
    // An empty URL means that nothing is configured for this path, so the invitation is left
    // alone.
    if (!url.empty()) StartRTSPPull(*p, inv->Target, url);
  } else if (auto* pub = e.As<engine::SEpublish>()) {
    // An event without a stream has no path to look up.
    if (!pub->Target) return;
    std::string path = pub->Target->Path;
    auto url = Push.CheckPush(path);
    if (!url.empty()) StartRTSPPush(*p, path, url);
  }
}

}  // namespace plugins::rtsp
