/*
 * Routes RTP with MPEG-PS to publishers by SSRC and starts the receivers. A receive request
 * registers its SSRC, publishes the stream, binds the publisher to the registration and then opens
 * the port; a shared port is opened once and later requests for the same address join it. A
 * registration can be created by a request or by a connection that arrives first, and is dropped
 * when neither side needs it. Code that needs both locks takes reg_mu_ before a PSStream's own
 * mutex. The HTTP handlers start the same receive path or replay a dump file.
 */
#include "plugins/ps/ps_config.h"

#include "engine/engine.h"
#include "engine/http/handler.h"
#include "engine/lang/lang.h"
#include "engine/plugin_ops.h"
#include "engine/stream.h"
#include "plugins/ps/dump_path.h"
#include "plugins/ps/ps_publisher.h"
#include "plugins/ps/receivers.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

namespace plugins::ps {

namespace util = engine::util;
namespace log = engine::log;
namespace http = engine::http;
namespace fs = std::filesystem;

const util::Error ErrPluginDisabled("ps plugin is disabled");
const util::Error ErrPublisherNotFound("publisher not found");
const util::Error ErrSSRCConflict("ssrc conflict");
const util::Error ErrReaderRefused("publisher fed by another reader");

std::chrono::nanoseconds& PublisherWaitTimeout() {
  static std::chrono::nanoseconds d = std::chrono::seconds(5);
  return d;
}

bool PSStream::Flag() const {
  std::lock_guard lk(mu_);
  return flag_;
}
void PSStream::SetFlag() {
  std::lock_guard lk(mu_);
  flag_ = true;
}
void PSStream::ClearFlag() {
  std::lock_guard lk(mu_);
  flag_ = false;
}
// Returns a shared pointer copied under the lock, so the publisher stays alive for the caller even
// if another one is bound meanwhile.
std::shared_ptr<PSPublisher> PSStream::Publisher() const {
  std::lock_guard lk(mu_);
  return pub_;
}
void PSStream::Bind(std::shared_ptr<PSPublisher> p) {
  std::lock_guard lk(mu_);
  pub_ = std::move(p);
}
uintptr_t PSStream::Conn() const {
  std::lock_guard lk(mu_);
  return conn_;
}
// Claiming again with the same identity succeeds, so a connection may announce its SSRC
// repeatedly. Zero marks a free registration and cannot serve as an identity.
bool PSStream::ClaimConn(uintptr_t conn) {
  std::lock_guard lk(mu_);
  if (conn_ && conn_ != conn) return false;
  conn_ = conn;
  return true;
}
void PSStream::ReleaseConn(uintptr_t conn) {
  std::lock_guard lk(mu_);
  // Only the holder can release: a connection that ends late does not free a claim another one has
  // made.
  if (conn_ == conn) conn_ = 0;
}
std::string PSStream::PeerHost() const {
  std::lock_guard lk(mu_);
  return peer_host_;
}
void PSStream::SetPeerHost(std::string host) {
  std::lock_guard lk(mu_);
  peer_host_ = std::move(host);
}

void PSConfig::OnEvent(const engine::Event& e) {
  if (e.As<engine::FirstConfig>()) {
    engine::lang::Add("zh", {{"start receive ps stream from", "开始接收PS流来自"},
                             {"stop receive ps stream from", "停止接收PS流来自"},
                             {"ssrc not found", "未找到ssrc"}});
    // Loggers made from now on (streams, publishers) translate the added lines too.
    if (engine::EngineConfig().LogLang == "zh") {
      log::SetLocaleLogger(log::LocaleLogger().Lang(engine::lang::Get("zh")));
      if (plugin) plugin->Logger = plugin->Logger.Lang(engine::lang::Get("zh"));
    }
  }
}

std::vector<engine::API> PSConfig::APIs() {
  return {engine::MakeAPI("API_receive", this, &PSConfig::API_receive),
          engine::MakeAPI("API_replay", this, &PSConfig::API_replay),
          engine::MakeAPI("ServeHTTP", this, &PSConfig::ServeHTTP)};
}

util::Result<std::shared_ptr<PSStream>> PSConfig::Register(uint32_t ssrc) {
  std::lock_guard lk(reg_mu_);
  auto [reg, loaded] = streams.LoadOrStore(ssrc, std::make_shared<PSStream>());
  // An entry without the flag was left by a connection that announced the SSRC before the request
  // came. The request takes that entry over, connection included; a set flag means another request
  // already owns it.
  if (loaded && reg->Flag()) return util::Error("ssrc " + std::to_string(ssrc) + " already exists");
  reg->SetFlag();
  return reg;
}

std::shared_ptr<PSStream> PSConfig::FindStream(uint32_t ssrc) const { return streams.Get(ssrc).value_or(nullptr); }

void PSConfig::RemoveStream(uint32_t ssrc, const PSPublisher* pub) {
  std::lock_guard lk(reg_mu_);
  auto reg = FindStream(ssrc);
  // Comparing the publisher keeps one that closes late from removing a registration that now
  // belongs to a newer publisher of the same SSRC.
  if (reg && reg->Publisher().get() == pub) streams.CompareAndDelete(ssrc, reg);
}

// Finds the registration for a connecting device. If request 100 is the only one waiting for this
// host and the device announces 200, it gets the entry of 100 and bound becomes 100. With two
// requests waiting, bound stays 200 and an unflagged entry for 200 is claimed, which a later
// request can take over.
std::shared_ptr<PSStream> PSConfig::Announce(uint32_t ssrc, uintptr_t conn, const std::string& peer, uint32_t& bound) {
  std::lock_guard lk(reg_mu_);
  bound = ssrc;
  auto known = streams.Get(ssrc);
  // An SSRC that was requested is matched exactly; the guess by host is made only for one nobody
  // has asked for.
  if (!peer.empty() && !(known && (*known)->Flag())) {
    std::shared_ptr<PSStream> only;
    int waiting = 0;
    streams.Range([&](const uint32_t& k, const std::shared_ptr<PSStream>& v) {
      if (v->Flag() && !v->Conn() && v->PeerHost() == peer) {
        only = v;
        bound = k;
        ++waiting;
      }
      return true;
    });
    // Two invites pending from one host cannot be told apart: wait as for any unknown SSRC.
    if (waiting == 1 && only->ClaimConn(conn)) return only;
    // The search has overwritten bound with a candidate's SSRC, so it is set back before falling
    // through to the announced one.
    bound = ssrc;
  }
  auto reg = streams.LoadOrStore(ssrc, std::make_shared<PSStream>()).first;
  if (!reg->ClaimConn(conn)) return nullptr;
  return reg;
}

// A registration that is still flagged or has a publisher survives the connection, so the device
// can connect again and claim it.
void PSConfig::ConnEnded(uint32_t ssrc, const std::shared_ptr<PSStream>& reg, uintptr_t conn) {
  std::lock_guard lk(reg_mu_);
  reg->ReleaseConn(conn);
  // Nobody asked for this SSRC: forget it, or the device's next connection would be refused.
  if (!reg->Flag() && !reg->Publisher()) streams.CompareAndDelete(ssrc, reg);
}

void PSConfig::Unregister(uint32_t ssrc, const std::shared_ptr<PSStream>& reg) {
  std::lock_guard lk(reg_mu_);
  reg->ClearFlag();
  // With a connection still attached the entry stays, now unflagged, and ConnEnded removes it when
  // that connection ends.
  if (!reg->Conn() && !reg->Publisher()) streams.CompareAndDelete(ssrc, reg);
}

asio::awaitable<util::Error> PSConfig::Receive(ReceiveOptions opts) {
  auto pub = std::make_shared<PSPublisher>(*this);
  // Recordings (device/channel/start-end) close once nobody watches.
  if (std::count(opts.StreamPath.begin(), opts.StreamPath.end(), '/') >= 2) opts.Playback = true;
  co_return co_await Receive(std::move(pub), std::move(opts));
}

// The SSRC is registered first so that a second request for it fails before touching files or
// streams. Failures up to publishing undo this with Unregister; once the publisher is bound, a
// listen failure stops the publisher instead.
asio::awaitable<util::Error> PSConfig::Receive(std::shared_ptr<PSPublisher> pub, ReceiveOptions opts) {
  if (!plugin || plugin->Disabled) co_return ErrPluginDisabled;
  auto reg = Register(opts.SSRC);
  if (!reg) co_return reg.error();
  if (!opts.Dump.empty()) {
    auto path = DumpPath(opts.Dump, opts.StreamPath);
    util::Error err = path ? util::Error() : path.error();
    if (!err) {
      std::error_code ec;
      fs::create_directories(fs::path(*path).parent_path(), ec);
      if (!ec) fs::permissions(fs::path(*path).parent_path(), fs::perms(0766), fs::perm_options::replace, ec);
      err = pub->OpenDump(*path);
    }
    if (err) {
      Unregister(opts.SSRC, *reg);
      co_return err;
    }
  }
  pub->Config = Publish;
  // Must follow the assignment of the plugin's settings, which would otherwise replace these
  // shorter timeouts.
  if (opts.Playback) {
    pub->Config->DelayCloseTimeout = std::chrono::seconds(10);
    pub->Config->IdleTimeout = std::chrono::seconds(10);
  }
  pub->SetRegisteredSSRC(opts.SSRC);
  // Announce compares this host only for shared TCP connections; for other requests it stays empty
  // and never matches.
  if (opts.Reuse && opts.Port.starts_with("tcp:")) (*reg)->SetPeerHost(opts.PeerHost);
  util::Error err = co_await engine::Publish(*plugin, opts.StreamPath, pub);
  if (err) {
    Unregister(opts.SSRC, *reg);
    co_return err;
  }
  (*reg)->Bind(pub);
  // Splits at the first colon: "tcp:58200" gives "tcp" and "58200", which becomes ":58200". An
  // address that names a host has a colon of its own and is kept as it is.
  const auto colon = opts.Port.find(':');
  const std::string proto = opts.Port.substr(0, colon);
  std::string addr = colon == std::string::npos ? std::string() : opts.Port.substr(colon + 1);
  if (addr.find(':') == std::string::npos) addr = ":" + addr;
  auto ex = co_await asio::this_coro::executor;
  err = Listen(proto, addr, opts.Reuse, pub, ex);
  if (err) pub->Stop({log::Err(err)});
  co_return err;
}

util::Error PSConfig::Listen(const std::string& proto, const std::string& addr, bool reuse,
                             const std::shared_ptr<PSPublisher>& pub, const asio::any_io_executor& ex) {
  if (proto == "tcp" && reuse) {
    // The lock spans the lookup, the bind and the entry, so two requests cannot both bind one
    // address. The address is entered only after a successful bind, which lets a later request try
    // again after a failure.
    std::lock_guard lk(share_mu_);
    if (shareTCP.Has(addr)) return {};
    auto acc = TCPReceiver::Bind(ex, addr);
    if (!acc) return acc.error();
    shareTCP.Set(addr, true);
    // The shared receiver serves many streams, so it gets the configuration and a child of the
    // plugin's context; a private one gets its single publisher.
    tasks_.Spawn(ex, TCPReceiver::AcceptShared(*this, *acc, addr, plugin->Context.Child()), "ps shared tcp");
  } else if (proto == "tcp") {
    auto acc = TCPReceiver::Bind(ex, addr);
    if (!acc) return acc.error();
    tasks_.Spawn(ex, TCPReceiver::AcceptPrivate(pub, *acc), "ps tcp");
  } else if (proto == "udp" && reuse) {
    std::lock_guard lk(share_mu_);
    if (shareUDP.Has(addr)) return {};
    auto sock = UDPReceiver::Open(ex, addr);
    if (!sock) {
      plugin->Logger.Error("udp listen error", {log::Err(sock.error())});
      return sock.error();
    }
    shareUDP.Set(addr, true);
    tasks_.Spawn(ex, UDPReceiver::ServeUDP(*this, *sock, addr, plugin->Context.Child()), "ps shared udp");
  } else if (proto == "udp") {
    auto sock = UDPReceiver::Open(ex, addr);
    if (!sock) return sock.error();
    tasks_.Spawn(ex, UDPReceiver::ServeUDP(pub, *sock), "ps udp");
  }
  return {};
}

asio::awaitable<void> PSConfig::API_receive(http::ResponseWriter& w, http::Request& r) {
  ReceiveOptions o;
  o.StreamPath = r.Query("streamPath");
  o.Dump = r.Query("dump");
  o.Port = r.Query("port");
  // Any non-empty value turns sharing on, "0" included.
  o.Reuse = !r.Query("reuse").empty();
  const std::string ssrc = r.Query("ssrc");
  auto [end, ec] = std::from_chars(ssrc.data(), ssrc.data() + ssrc.size(), o.SSRC);
  // The whole text must be a decimal number that fits 32 bits: "12x" stops before its end and
  // 4294967296 is out of range, so both are refused.
  if (ssrc.empty() || ec != std::errc() || end != ssrc.data() + ssrc.size()) {
    http::Error(w, "parsing ssrc \"" + ssrc + "\": invalid syntax", 500);
    co_return;
  }
  util::Error err = co_await Receive(std::move(o));
  if (err) {
    http::Error(w, err.text(), 500);
    co_return;
  }
  w.Write("ok");
}

asio::awaitable<void> PSConfig::API_replay(http::ResponseWriter& w, http::Request& r) {
  std::string dump = r.Query("dump");
  if (dump.empty()) dump = "dump/ps";
  std::string streamPath = r.Query("streamPath");
  // "dump/ps" becomes "replay/dump/ps"; a leading slash is not doubled.
  if (streamPath.empty()) streamPath = dump.front() == '/' ? "replay" + dump : "replay/" + dump;
  // The file name comes from the query: only files below the working directory are replayed.
  if (auto err = CheckContained(dump)) {
    http::Error(w, err.text(), 500);
    co_return;
  }
  // Opened before publishing, so a missing file creates no stream.
  std::FILE* f = std::fopen(dump.c_str(), "rb");
  if (!f) {
    http::Error(w, "open " + dump + ": " + std::strerror(errno), 500);
    co_return;
  }
  auto pub = std::make_shared<PSPublisher>(*this);
  util::Error err = co_await engine::Publish(*plugin, streamPath, pub);
  if (err) {
    std::fclose(f);
    http::Error(w, err.text(), 500);
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  // The replay runs on as a task of its own; "ok" tells that it started, not that it finished.
  tasks_.Spawn(ex, RunReplay(pub, f), "ps replay");
  w.Write("ok");
}

// The publisher is taken by value, so the coroutine keeps it alive while it is suspended. Reaching
// the end of the file is the normal end and is not logged.
asio::awaitable<void> PSConfig::RunReplay(std::shared_ptr<PSPublisher> pub, std::FILE* f) {
  util::Error err = co_await pub->Replay(f);
  if (err && !err.Is(util::ErrEOF)) pub->Logger.Error("replay", {log::Err(err)});
}

PSConfig& PSPluginConfig() {
  static PSConfig conf;
  return conf;
}

engine::Plugin* InstallPSPlugin() {
  // The static's initializer runs once, even with concurrent first callers; later calls return the
  // same record. Until plugin is set here, Receive answers ErrPluginDisabled.
  static engine::Plugin* p = [] {
    PSConfig& conf = PSPluginConfig();
    engine::Plugin* installed = engine::InstallPlugin(conf);
    conf.plugin = installed;
    return installed;
  }();
  return p;
}

}  // namespace plugins::ps
