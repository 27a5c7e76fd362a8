#include "engine/config/tcp.h"

#include "engine/http/server.h"
#include "engine/http/tls.h"
#include "engine/log/log.h"
#include "engine/util/task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>


namespace engine::config {

namespace {
using tcp = asio::ip::tcp;
// Errors come back as the first tuple element instead of being thrown, so the caller has to check
// it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

// Empty when the peer address cannot be read, for example after the socket is closed.
std::string TCPConn::RemoteAddr() {
  util::error_code ec;
  auto ep = Socket().remote_endpoint(ec);
  if (ec) return {};
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

asio::awaitable<std::size_t> TCPConn::ReadSome(asio::mutable_buffer b, util::error_code& ec) {
  if (tls_) {
    auto [e, n] = co_await tls_->async_read_some(b, kTuple);
    ec = e;
    co_return n;
  }
  auto [e, n] = co_await plain_.async_read_some(b, kTuple);
  ec = e;
  co_return n;
}

asio::awaitable<std::size_t> TCPConn::WriteAll(asio::const_buffer b, util::error_code& ec) {
  if (tls_) {
    auto [e, n] = co_await asio::async_write(*tls_, b, kTuple);
    ec = e;
    co_return n;
  }
  auto [e, n] = co_await asio::async_write(plain_, b, kTuple);
  ec = e;
  co_return n;
}

void TCPConn::Close() {
  util::error_code ec;
  Socket().close(ec);
}

// From 0 the delays run 5, 10, 20 and so on to 640 ms, then stay at 1000, since 1280 exceeds the
// cap.
std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds prev) {
  if (prev.count() == 0) return std::chrono::milliseconds(5);
  return std::min(prev * 2, std::chrono::milliseconds(1000));
}

// The numbers are errno values and mean this only in the system category. The cancellation that
// closing an acceptor causes is not listed, so it ends an accept loop.
bool TemporaryAcceptError(const util::error_code& ec) {
  int v = ec.value();
  return ec.category() == boost::system::system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED || v == EAGAIN ||
          v == EINTR || v == ECONNRESET || v == ETIMEDOUT);
}

namespace {
asio::awaitable<void> ServeOne(std::shared_ptr<TCPConn> conn, std::shared_ptr<asio::ssl::context> tls,
                               ServeTCP serve) {
  if (tls) {
    using namespace asio::experimental::awaitable_operators;
    auto& s = *conn->TLS();
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(30));
    // Whichever finishes first cancels the other. Since kTuple turns a failure into a value, a
    // failed handshake can also finish first, so both the index and the error are tested.
    auto r = co_await (s.async_handshake(asio::ssl::stream_base::server, kTuple) || t.async_wait(kTuple));
    if (r.index() != 0 || std::get<0>(std::get<0>(r))) co_return;
  }
  co_await serve(conn);
}

// cfg and conns are references, so the caller has to keep them alive until the loop has ended;
// ListenTCP does so by waiting for loops.
asio::awaitable<void> AcceptLoop(std::shared_ptr<tcp::acceptor> acc, std::string addr, const TCP& cfg,
                                 std::shared_ptr<asio::ssl::context> tls, util::Context ctx, ServeTCP serve,
                                 util::TaskGroup& conns, asio::any_io_executor base) {
  std::chrono::milliseconds delay{0};
  while (!ctx.Done()) {
    // A strand per connection keeps its handlers from running at the same time, while different
    // connections can run in parallel.
    auto strand = asio::make_strand(base);
    auto [ec, sock] = co_await acc->async_accept(strand, kTuple);
    if (ec) {
      if (ctx.Done() || !TemporaryAcceptError(ec)) break;
      delay = NextAcceptDelay(delay);
      log::LocaleLogger().Warn(addr + ": Accept error: " + ec.message() + "; retrying in " + log::FormatDuration(delay));
      co_await ctx.Sleep(delay);
      continue;
    }
    // A success resets the backoff, so the next failure waits 5 ms again.
    delay = std::chrono::milliseconds(0);
    util::error_code ignored;
    sock.set_option(tcp::no_delay(cfg.NoDelay), ignored);
    std::shared_ptr<TCPConn> conn;
    if (tls) {
      conn = std::make_shared<TCPConn>(std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(sock), *tls));
    } else {
      conn = std::make_shared<TCPConn>(std::move(sock));
    }
    conns.Spawn(strand, ServeOne(conn, tls, serve), "tcp conn");
  }
}

std::shared_ptr<tcp::acceptor> Open(const asio::any_io_executor& ex, const std::string& addr,
                                    const ListenErrorHook& onError) {
  auto fail = [&](const std::string& why) -> std::shared_ptr<tcp::acceptor> {
    // A hook that returns true takes over the failure; with no hook, or on false, it is logged as
    // fatal.
    if (onError && onError(addr, util::Error(why))) return nullptr;
    log::LocaleLogger().Fatal(addr + (LangZh() ? ": 监听失败: " : ": Listen error: ") + why);
    return nullptr;
  };
  auto hp = http::SplitHostPort(addr);
  if (!hp) return fail(hp.error().text());
  util::error_code ec;
  tcp::endpoint ep(tcp::v4(), hp->second);
  // An empty host keeps the IPv4 any-address; otherwise the host has to be a literal IP, since
  // make_address resolves no names.
  if (!hp->first.empty()) ep = tcp::endpoint(asio::ip::make_address(hp->first, ec), hp->second);
  auto acc = std::make_shared<tcp::acceptor>(asio::make_strand(ex));
  // Each step runs only if the ones before it succeeded, so ec keeps the first failure. The reuse
  // option has to be set before bind to affect it.
  if (!ec) acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  return acc;
}

std::shared_ptr<tcp::acceptor> StartLoops(const asio::any_io_executor& ex, const std::string& addr,
                                          std::shared_ptr<asio::ssl::context> tls, int n, const TCP& cfg,
                                          const util::Context& ctx, const ServeTCP& serve, util::TaskGroup& loops,
                                          util::TaskGroup& conns, const ListenErrorHook& onError) {
  auto acc = Open(ex, addr, onError);
  if (!acc) return acc;
  log::LocaleLogger().Info(std::string(tls ? "tls " : "") + "tcp listen " + std::to_string(n) + " at " + addr);
  for (int i = 0; i < n; ++i) {
    // The loops for one address share its acceptor, so they all run on the acceptor's strand.
    loops.Spawn(acc->get_executor(), AcceptLoop(acc, addr, cfg, tls, ctx, serve, conns, ex), "accept");
  }
  return acc;
}
}  // namespace

asio::awaitable<void> ListenTCP(const TCP& cfg, util::Context ctx, ServeTCP serve, ListenErrorHook onError) {
  auto ex = co_await asio::this_coro::executor;
  int n = cfg.ListenNum > 0 ? cfg.ListenNum : int(util::UsableCores());
  util::TaskGroup loops, conns;
  std::vector<std::shared_ptr<tcp::acceptor>> accs;
  if (!cfg.ListenAddr.empty()) {
    if (auto acc = StartLoops(ex, cfg.ListenAddr, nullptr, n, cfg, ctx, serve, loops, conns, onError)) accs.push_back(acc);
  }
  if (!cfg.ListenAddrTLS.empty()) {
    auto tls = http::ServerTLS(cfg.CertFile, cfg.KeyFile);
    if (!tls) log::LocaleLogger().Fatal((LangZh() ? "加载证书失败: " : "LoadX509KeyPair error: ") + tls.error().text());
    if (auto acc = StartLoops(ex, cfg.ListenAddrTLS, *tls, n, cfg, ctx, serve, loops, conns, onError)) accs.push_back(acc);
  }
  co_await ctx.Wait();
  for (auto& acc : accs) asio::post(acc->get_executor(), [acc] { acc->close(); });
  co_await loops.Wait();
  co_await conns.Wait(std::chrono::seconds(5));
}

}  // namespace engine::config
