// RTP over TCP (RFC 4571) into PS publishers: the shared port, where each connection carries one
// SSRC and is routed by its first packet, and private ports of one publisher.
#include "engine/config/tcp.h"
#include "engine/http/server.h"
#include "engine/stream_conn.h"
#include "plugins/ps/early_packets.h"
#include "plugins/ps/ps_publisher.h"
#include "plugins/ps/receivers.h"
#include "plugins/ps/tcp_rtp_framing.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

namespace plugins::ps {

namespace util = engine::util;
namespace log = engine::log;
using tcp = asio::ip::tcp;
using TCPConn = engine::StreamConn<tcp::socket>;

util::Result<std::pair<asio::ip::address, uint16_t>> ParseListenAddr(const std::string& addr) {
  auto hp = engine::http::SplitHostPort(addr);
  if (!hp) return hp.error();
  if (hp->first.empty()) return std::make_pair(asio::ip::address(asio::ip::address_v4::any()), hp->second);
  util::error_code ec;
  auto ip = asio::ip::make_address(hp->first, ec);
  if (ec) return util::Error("invalid host in address " + addr + ": " + ec.message());
  return std::make_pair(ip, hp->second);
}

util::Result<std::shared_ptr<tcp::acceptor>> TCPReceiver::Bind(const asio::any_io_executor& ex, const std::string& addr) {
  auto ep = ParseListenAddr(addr);
  if (!ep) return ep.error();
  auto acc = std::make_shared<tcp::acceptor>(ex);
  util::error_code ec;
  tcp::endpoint endpoint(ep->first, ep->second);
  acc->open(endpoint.protocol(), ec);
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc->bind(endpoint, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return util::Error("listen tcp " + addr + ": " + ec.message());
  return acc;
}

namespace detail {
// Shared with the wait timer of a shared-port connection.
struct ConnWatch {
  std::atomic<bool> bound{false}, expired{false};
};
}  // namespace detail

namespace {

using ServeConn = std::function<asio::awaitable<void>(tcp::socket)>;
using OnPacket = std::function<util::Error(std::span<const uint8_t>)>;

// Accepts until ctx ends; each connection is served on a task of its own.
asio::awaitable<void> AcceptLoop(std::shared_ptr<tcp::acceptor> acc, util::Context ctx, ServeConn serve) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  util::TaskGroup conns;
  auto delay = std::chrono::milliseconds(0);
  while (!ctx.Done()) {
    // (The awaitable goes to a local first: g++ 12 mishandles temporaries inside co_await.)
    // Each connection is served one completion at a time: closes posted from other tasks (the
    // stream's end, the watchdog, the plugin's stop) then never run beside its reads.
    auto connEx = util::ConnExecutor(ex);
    auto accept = acc->async_accept(connEx, asio::as_tuple(asio::use_awaitable)) || ctx.Wait();
    auto res = co_await std::move(accept);
    if (res.index() == 1) break;
    auto [ec, sock] = std::move(std::get<0>(res));
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      // Out of descriptors and the like: back off and keep listening.
      delay = engine::config::NextAcceptDelay(delay);
      const bool slept = co_await ctx.Sleep(delay);
      if (!slept) break;
      continue;
    }
    delay = std::chrono::milliseconds(0);
    sock.set_option(tcp::no_delay(true), ec);
    conns.Spawn(connEx, serve(std::move(sock)), "ps tcp conn");
  }
  util::error_code ignored;
  acc->close(ignored);
  co_await conns.Wait(std::chrono::seconds(5));
}

// Reads framed packets from conn and hands each to on_packet until either fails.
// A camera sends a frame as a burst and then nothing for most of the frame time. So the receive
// buffer is made when the socket becomes readable and given back once the socket has no more (unless
// part of a packet is left over): a camera between frames holds none, the connections of a loop
// share that memory. Readiness is edge-triggered, so a wait starts only after a read found nothing.
asio::awaitable<util::Error> ReadPackets(TCPConn& conn, OnPacket on_packet) {
  // Reads in a row before other connections of the loop get a turn.
  constexpr int kReadsPerTurn = 4;
  TcpRtpFraming framing;
  tcp::socket& s = conn.Stream();
  util::error_code ec;
  s.non_blocking(true, ec);
  if (ec) co_return util::Error(ec.message());
  while (true) {
    auto [wait_ec] = co_await s.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (wait_ec) co_return util::Error(wait_ec.message());
    for (int reads = 1;; ++reads) {
      if (reads > kReadsPerTurn) {
        co_await asio::post(s.get_executor(), asio::use_awaitable);
        reads = 1;
      }
      auto space = framing.Prepare();
      const size_t n = s.read_some(asio::buffer(space.data(), space.size()), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec == asio::error::eof) co_return util::ErrEOF;
      if (ec) co_return util::Error(ec.message());
      framing.Commit(n);
      while (auto packet = framing.Next()) {
        if (auto err = on_packet(*packet)) co_return err;
      }
    }
    framing.Release();
  }
}

}  // namespace

asio::awaitable<void> TCPReceiver::AcceptShared(PSConfig& conf, std::shared_ptr<tcp::acceptor> acc, std::string addr,
                                                util::Context ctx) {
  // Callables go to locals first: a lambda temporary would live in the coroutine frame.
  ServeConn serve = [&conf, ctx](tcp::socket s) { return ServeTCP(conf, std::move(s), ctx); };
  auto loop = util::Serially(AcceptLoop(acc, ctx, std::move(serve)));
  co_await std::move(loop);
  conf.shareTCP.Delete(addr);
}

asio::awaitable<void> TCPReceiver::ServeTCP(PSConfig& conf, tcp::socket s, util::Context ctx) {
  const std::string local = LocalAddr(s);
  boost::system::error_code ec;
  const auto remote = s.remote_endpoint(ec);
  const std::string peer = ec ? std::string() : remote.address().to_string();
  const auto accepted = std::chrono::steady_clock::now();
  auto conn = std::make_shared<TCPConn>(std::move(s));
  const uintptr_t id = reinterpret_cast<uintptr_t>(conn.get());
  auto onStop = ctx.OnCancel([conn] { conn->Close(); });
  // A device that never gets a publisher (nor sends) is let go after the wait.
  auto watch = std::make_shared<detail::ConnWatch>();
  asio::steady_timer watchdog(conn->Stream().get_executor(), PublisherWaitTimeout());
  watchdog.async_wait([conn, watch](util::error_code ec) {
    if (ec || watch->bound.load()) return;
    watch->expired = true;
    conn->Close();
  });

  std::shared_ptr<PSStream> reg;
  uint32_t ssrc = 0;
  std::shared_ptr<PSPublisher> pub;
  EarlyPackets early;
  bool early_dropped = false;

  OnPacket onPacket = [&](std::span<const uint8_t> packet) -> util::Error {
    if (!reg) {
      util::RTPPacket first;
      if (auto derr = first.Unmarshal(packet)) conf.plugin->Logger.Error("gb28181 decode rtp error:", {log::Err(derr)});
      uint32_t bound = 0;
      reg = conf.Announce(first.SSRC, id, peer, bound);
      if (!reg) return ErrSSRCConflict;
      if (bound != first.SSRC) {
        conf.plugin->Logger.Warn("ssrc mismatch, bound by sender address",
                                 {log::Str("tcp", local), log::Str("peer", peer), log::Uint("offered", bound),
                                  log::Uint("received", first.SSRC)});
      }
      ssrc = bound;
    }
    if (!pub) {
      pub = reg->Publisher();
      if (pub && !pub->BindReader(id, "tcp " + local)) {
        pub.reset();
        return ErrReaderRefused;
      }
      if (pub) {
        watch->bound = true;
        watchdog.cancel();
        pub->SetIO(std::static_pointer_cast<engine::Closer>(conn));
        pub->Logger.Info("start receive ps stream from", {log::Str("tcp", local)});
        early.Drain([&](std::span<const uint8_t> e) { (void)pub->PushPS(e); });
      }
    }
    if (pub) {
      (void)pub->PushPS(packet);
      return {};
    }
    if (std::chrono::steady_clock::now() - accepted > PublisherWaitTimeout()) return ErrPublisherNotFound;
    if (!early.Add(packet) && !early_dropped) {
      early_dropped = true;
      conf.plugin->Logger.Warn("early packets dropped", {log::Str("tcp", local), log::Uint("ssrc", ssrc)});
    }
    return {};
  };
  util::Error err = co_await ReadPackets(*conn, std::move(onPacket));
  if (watch->expired.load() && !pub) err = ErrPublisherNotFound;
  watchdog.cancel();
  conn->Close();
  if (reg) conf.ConnEnded(ssrc, reg, id);
  if (pub) {
    pub->Stop({log::Err(err)});
    pub->Logger.Info("stop receive ps stream from", {log::Str("tcp", local)});
  } else if (err && !err.Is(util::ErrEOF)) {
    conf.plugin->Logger.Warn("ps connection ended", {log::Str("tcp", local), log::Err(err)});
  }
}

asio::awaitable<void> TCPReceiver::AcceptPrivate(std::shared_ptr<PSPublisher> pub, std::shared_ptr<tcp::acceptor> acc) {
  util::Context ctx = pub->Context();
  std::weak_ptr<PSPublisher> weak = pub;
  pub.reset();
  ServeConn serve = [weak](tcp::socket s) { return ServeTCP(weak.lock(), std::move(s)); };
  auto loop = util::Serially(AcceptLoop(acc, ctx, std::move(serve)));
  co_await std::move(loop);
}

asio::awaitable<void> TCPReceiver::ServeTCP(std::shared_ptr<PSPublisher> pub, tcp::socket s) {
  if (!pub) co_return;
  const std::string local = LocalAddr(s);
  auto conn = std::make_shared<TCPConn>(std::move(s));
  if (!pub->BindReader(reinterpret_cast<uintptr_t>(conn.get()), "tcp " + local)) {
    conn->Close();
    co_return;
  }
  pub->SetIO(conn);
  pub->Logger.Info("start receive ps stream from", {log::Str("tcp", local)});
  OnPacket onPacket = [&pub](std::span<const uint8_t> packet) { return pub->PushPS(packet); };
  util::Error err = co_await ReadPackets(*conn, std::move(onPacket));
  pub->Logger.Info("stop receive ps stream from", {log::Str("tcp", local)});
  pub->Stop({log::Err(err)});
}

}  // namespace plugins::ps
