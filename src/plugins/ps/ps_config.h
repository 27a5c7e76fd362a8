#pragma once
// PSConfig: the PS plugin's settings record and run-time state. It receives MPEG-PS over RTP on
// shared or private TCP/UDP ports, routes packets by SSRC to PS publishers, and serves
// /ps/api/receive, /ps/api/replay and the WebSocket PS endpoint under /ps/.
//
// Entry point for signalling plugins (a GB28181 invite):
//   ReceiveOptions o{.StreamPath = "3402.../3402...", .Port = "tcp:58200", .SSRC = 100000001};
//   auto err = co_await PSPluginConfig().Receive(o);
#include "engine/config/settings.h"
#include "engine/plugin.h"
#include "engine/util/map.h"
#include "engine/util/task.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace plugins::ps {

class PSPublisher;

// What a receive request asks for.
struct ReceiveOptions {
  std::string StreamPath;
  std::string Dump;  // directory of dump files; empty: no dump
  std::string Port;  // "tcp:58200", "udp:58201", "tcp:127.0.0.1:58200"
  uint32_t SSRC = 0;
  bool Reuse = true;      // share the port with other streams (routing by SSRC)
  bool Playback = false;  // a recording: the stream closes 10 s after its last viewer or when idle
  // The sender's host, when known: on the shared TCP port a connection from it whose SSRC was
  // never offered is bound to this stream if it is the host's only one waiting.
  std::string PeerHost;
};

// One SSRC's registration. Readers on other tasks see the publisher once it is bound.
class PSStream {
 public:
  bool Flag() const;
  void SetFlag();
  void ClearFlag();
  std::shared_ptr<PSPublisher> Publisher() const;
  void Bind(std::shared_ptr<PSPublisher> p);
  // The shared TCP connection that announced the SSRC (an opaque identity), 0 when none.
  uintptr_t Conn() const;
  // Claims the registration for conn; false when another connection holds it.
  bool ClaimConn(uintptr_t conn);
  void ReleaseConn(uintptr_t conn);
  std::string PeerHost() const;
  void SetPeerHost(std::string host);

 private:
  mutable std::mutex mu_;
  bool flag_ = false;
  std::shared_ptr<PSPublisher> pub_;
  uintptr_t conn_ = 0;
  std::string peer_host_;
};

extern const engine::util::Error ErrPluginDisabled;      // "ps plugin is disabled"
extern const engine::util::Error ErrPublisherNotFound;   // "publisher not found"
extern const engine::util::Error ErrSSRCConflict;        // "ssrc conflict"
extern const engine::util::Error ErrReaderRefused;       // "publisher fed by another reader"

// How long a shared TCP connection may wait for its publisher (tests shorten it).
std::chrono::nanoseconds& PublisherWaitTimeout();

class PSConfig : public engine::PluginConfig {
 public:
  engine::config::HTTP HTTP;
  engine::config::Publish Publish;
  engine::config::Subscribe Subscribe;
  int RelayMode = 0;

  template <class V>
  void visit(V& v) {
    v("HTTP", HTTP);
    v("Publish", Publish);
    v("Subscribe", Subscribe);
    v("RelayMode", RelayMode, {.desc = "转发模式", .enums = "0:只转协议,1:只转发,2:转协议+转发"});
  }

  PSConfig() = default;
  PSConfig(const PSConfig& o) : HTTP(o.HTTP), Publish(o.Publish), Subscribe(o.Subscribe), RelayMode(o.RelayMode) {}
  PSConfig& operator=(const PSConfig& o) {
    HTTP = o.HTTP, Publish = o.Publish, Subscribe = o.Subscribe, RelayMode = o.RelayMode;
    return *this;
  }

  void OnEvent(const engine::Event& e) override;
  std::vector<engine::API> APIs() override;

  // Registers the SSRC, opens the dump, publishes a new PS publisher under the stream path and
  // starts receiving on the port.
  boost::asio::awaitable<engine::util::Error> Receive(ReceiveOptions opts);
  // The same with a publisher the caller made.
  boost::asio::awaitable<engine::util::Error> Receive(std::shared_ptr<PSPublisher> pub, ReceiveOptions opts);

  boost::asio::awaitable<void> API_receive(engine::http::ResponseWriter& w, engine::http::Request& r);
  boost::asio::awaitable<void> API_replay(engine::http::ResponseWriter& w, engine::http::Request& r);
  // The WebSocket PS endpoint: every other path under /ps/.
  boost::asio::awaitable<void> ServeHTTP(engine::http::ResponseWriter& w, engine::http::Request& r);

  // SSRC registrations.
  std::shared_ptr<PSStream> FindStream(uint32_t ssrc) const;
  // Drops the registration of ssrc when it is bound to pub.
  void RemoveStream(uint32_t ssrc, const PSPublisher* pub);
  size_t StreamCount() const { return streams.Len(); }

  // The engine plugin record of this configuration (set at installation).
  engine::Plugin* plugin = nullptr;

 private:
  friend struct TCPReceiver;
  friend struct UDPReceiver;
  engine::util::Result<std::shared_ptr<PSStream>> Register(uint32_t ssrc);
  // A receive request failed after registering: the SSRC is free again.
  void Unregister(uint32_t ssrc, const std::shared_ptr<PSStream>& reg);
  // A shared TCP connection from peer announces ssrc; none when another connection holds it.
  // A camera that sends another SSRC than it was offered is bound to the only stream waiting
  // for its host; `bound` tells the SSRC of the registration it got.
  std::shared_ptr<PSStream> Announce(uint32_t ssrc, uintptr_t conn, const std::string& peer, uint32_t& bound);
  void ConnEnded(uint32_t ssrc, const std::shared_ptr<PSStream>& reg, uintptr_t conn);
  boost::asio::awaitable<void> RunReplay(std::shared_ptr<PSPublisher> pub, std::FILE* f);
  engine::util::Error Listen(const std::string& proto, const std::string& addr, bool reuse,
                             const std::shared_ptr<PSPublisher>& pub, const boost::asio::any_io_executor& ex);

  std::mutex reg_mu_;  // registering, claiming and forgetting SSRCs happen one at a time
  engine::util::Map<uint32_t, std::shared_ptr<PSStream>> streams;
  std::mutex share_mu_;  // one start per shared address
  engine::util::Map<std::string, bool> shareTCP;
  engine::util::Map<std::string, bool> shareUDP;
  engine::util::TaskGroup tasks_;
};

// The installed PS plugin's record, and its installation (idempotent).
PSConfig& PSPluginConfig();
engine::Plugin* InstallPSPlugin();

}  // namespace plugins::ps
