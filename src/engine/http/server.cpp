/*
 * Accepts TCP connections and answers the HTTP requests on them through one handler. Serve opens
 * the listener and runs AcceptLoop, which spawns a session per accepted socket or refuses it when
 * the shared count of open sessions has reached the cap. A session wraps its socket in a stream
 * for ServeRequests, which reads a request, calls the handler with a BeastWriter and finishes the
 * reply before reading the next. Cancelling the context closes the listener and the sockets
 * through their strands, and Serve then waits for its task group.
 */
#include "engine/http/server.h"

#include "engine/http/native.h"
#include "engine/http/router.h"
#include "engine/log/log.h"
#include "engine/util/task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <charconv>

#include <sys/resource.h>

namespace engine::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The last colon separates the port, and a bracketed IPv6 host loses its brackets. from_chars must
// consume the whole text without overflow, so "80x" and "65536" fail, while ":8080" gives an empty
// host and port 8080.
util::Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return util::Error("address " + std::string(addr) + ": missing port in address");
  std::string host(addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string_view port = addr.substr(colon + 1);
  unsigned p = 0;
  auto r = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || p > 65535) {
    return util::Error("address " + std::string(addr) + ": invalid port");
  }
  return std::make_pair(host, uint16_t(p));
}

namespace serve_detail {
// Brackets keep the colons of an IPv6 address apart from the port's. An IPv4 peer on an IPv6
// socket shows up as a v4-mapped address and is turned back into dotted form.
std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && !a.to_v6().is_v4_mapped()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  if (a.is_v6()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string() + ":" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// The reply to one request. Output gathers in body_ until Finish sends it whole; the first
// successful Flush sets streaming_ for good, and from then on body_ holds only the next chunk. The
// stream and native_ are references, so the writer must not outlive its request.
template <class Stream>
class BeastWriter final : public ResponseWriter {
 public:
  BeastWriter(Stream& s, unsigned version, bool keep_alive, std::chrono::nanoseconds write_timeout, Native& native)
      : s_(s), version_(version), keep_alive_(keep_alive), write_timeout_(write_timeout), native_(native) {}

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    // The first status wins: Write, Flush and Finish call this with 200, which counts only when
    // the handler chose none.
    if (wrote_header_) return;
    wrote_header_ = true;
    status_ = status;
  }
  void Write(std::string_view data) override {
    WriteHeader(200);
    body_.append(data);
  }
  int Status() const override { return status_; }
  bool Hijacked() const override { return native_.hijacked; }

  asio::awaitable<util::Error> Flush() override {
    WriteHeader(200);
    if (failed_) co_return failed_;
    Arm();
    if (!streaming_) {
      bhttp::response<bhttp::empty_body> res{bhttp::status(status_), version_};
      Fill(res);
      res.chunked(true);
      bhttp::response_serializer<bhttp::empty_body> sr{res};
      auto [ec, n] = co_await bhttp::async_write_header(s_, sr, kTuple);
      if (ec) co_return Fail(ec);
      streaming_ = true;
    }
    // In chunked coding a zero-length chunk ends the body, so an empty buffer must not be sent as
    // one.
    if (!body_.empty()) {
      // async_write only refers to the bytes, so they move to a local that lives across the await;
      // clear() puts the moved-from body_ into a known state.
      std::string chunk = std::move(body_);
      body_.clear();
      auto [ec, n] = co_await asio::async_write(s_, bhttp::make_chunk(asio::buffer(chunk)), kTuple);
      if (ec) co_return Fail(ec);
    }
    co_return util::Error();
  }

  // Ends the reply: the last chunk, or the whole buffered response.
  asio::awaitable<util::Error> Finish() {
    WriteHeader(200);
    if (failed_) co_return failed_;
    Arm();
    if (streaming_) {
      if (!body_.empty()) {
        if (auto e = co_await Flush()) co_return e;
      }
      auto [ec, n] = co_await asio::async_write(s_, bhttp::make_chunk_last(), kTuple);
      if (ec) co_return Fail(ec);
      co_return util::Error();
    }
    // 1xx, 204 and 304 replies have no body (RFC 9110 6.4.1): a text written for one is dropped
    // rather than failing the whole reply.
    if (status_ < 200 || status_ == 204 || status_ == 304) body_.clear();
    bhttp::response<bhttp::string_body> res{bhttp::status(status_), version_};
    Fill(res);
    if (!body_.empty() && !headers_.Has("Content-Type")) res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(body_);
    res.keep_alive(keep_alive_);
    // Derives Content-Length from the body, so it must follow the move above.
    res.prepare_payload();
    auto [ec, n] = co_await bhttp::async_write(s_, res, kTuple);
    if (ec) co_return Fail(ec);
    co_return util::Error();
  }

 private:
  template <class Res>
  void Fill(Res& res) {
    for (auto& [k, v] : headers_.All()) res.insert(k, v);
  }
  // Restarts the deadline, so write_timeout_ bounds one Flush or Finish and not a whole event
  // stream. Zero also clears a deadline left from before.
  void Arm() {
    auto& low = beast::get_lowest_layer(s_);
    if (write_timeout_.count() > 0) {
      low.expires_after(write_timeout_);
    } else {
      low.expires_never();
    }
  }
  util::Error Fail(error_code ec) {
    failed_ = util::Error(ec.message());
    return failed_;
  }

  Stream& s_;
  unsigned version_;
  bool keep_alive_;
  std::chrono::nanoseconds write_timeout_;
  Native& native_;
  Headers headers_;
  std::string body_;
  int status_ = 200;
  bool wrote_header_ = false;
  bool streaming_ = false;
  util::Error failed_;
};

// Answers a request whose body is over its route's limit; the rest of it is never read, so the
// connection ends here.
template <class Stream>
asio::awaitable<void> RefuseBody(Stream& s, unsigned version) {
  bhttp::response<bhttp::string_body> res{bhttp::status::payload_too_large, version};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.body() = "request body too large\n";
  res.keep_alive(false);
  res.prepare_payload();
  co_await bhttp::async_write(s, res, kTuple);
  auto& low = beast::get_lowest_layer(s);
  error_code ignored;
  low.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Closing with the body still unread would reset the connection and could destroy the answer
  // before the client reads it: take in a bounded amount of the rest first.
  low.expires_after(std::chrono::seconds(1));
  std::array<char, 16 * 1024> scratch;
  // The size is tested before a read, so the total can pass 1 MiB by less than one 16 KiB buffer.
  // The one-second deadline is never renewed and covers the whole loop. On TLS connections the
  // bytes are dropped undecrypted.
  for (std::size_t drained = 0; drained < 1024 * 1024;) {
    auto [ec, n] = co_await low.async_read_some(asio::buffer(scratch), kTuple);
    if (ec) break;
    drained += n;
  }
}

// Closes the connection from the outside (server stop) through its strand, only while the
// session still owns it.
struct Closer {
  // Shared with the close that the cancel callback posts, which may run after the session's frame
  // is gone. Both use it on the strand, so a plain bool is enough.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

template <class Stream>
asio::awaitable<void> ServeRequests(Stream& s, util::Context ctx, const ServerOptions& opts, const Handler& h,
                                    std::string remote, bool tls, const Detach* detach) {
  // Lives outside the loop because a read may take in bytes of the next request, which the next
  // parser needs.
  beast::flat_buffer buf;
  bool first = true;
  while (!ctx.Done()) {
    bhttp::request_parser<bhttp::string_body> parser;
    // The stack's own ceiling while the header is read; the route's limit follows below.
    parser.body_limit(64 * 1024 * 1024);
    auto& low = beast::get_lowest_layer(s);
    // The first request waits by read_timeout, later ones by idle_timeout if set, else by
    // read_timeout. When that gives 0 the fallbacks apply: with both at 0 and the default options,
    // 10 s and then 120 s. The wait includes reading the header itself.
    auto wait = first || opts.idle_timeout.count() == 0 ? opts.read_timeout : opts.idle_timeout;
    if (wait.count() == 0) wait = first ? opts.header_timeout : opts.keep_alive_limit;
    low.expires_after(wait);
    first = false;
    auto [hec, hn] = co_await bhttp::async_read_header(s, buf, parser, kTuple);
    if (hec) co_return;
    Request req;
    req.Method = std::string(parser.get().method_string());
    req.SetTarget(std::string(parser.get().target()));
    const std::size_t limit = opts.body_limit ? opts.body_limit(req.Method, req.Path) : kDefaultBodyLimit;
    // A declared length is judged at once (the parser checked it against its ceiling only);
    // chunked bodies meet the limit as they arrive.
    if (auto declared = parser.content_length(); declared && *declared > limit) {
      co_await RefuseBody(s, parser.get().version());
      co_return;
    }
    parser.body_limit(limit);
    low.expires_after(opts.read_timeout.count() > 0 ? opts.read_timeout : opts.header_timeout);
    auto [ec, n] = co_await bhttp::async_read(s, buf, parser, kTuple);
    if (ec == bhttp::error::body_limit) {
      co_await RefuseBody(s, parser.get().version());
      co_return;
    }
    if (ec) co_return;
    // Handlers that take the connection over set deadlines of their own; replies arm the writer's.
    low.expires_never();
    // Must stay in this scope: native.request points at the message while the handler runs.
    auto breq = parser.release();
    for (auto& f : breq) req.Header.Add(std::string(f.name_string()), std::string(f.value()));
    req.Body = std::move(breq.body());
    req.RemoteAddr = remote;
    req.TLS = tls;
    // Cancelled once the handler returns or throws, so that work tied to req.Ctx stops;
    // native.connection carries the connection's own context, which goes on.
    auto rctx = ctx.Child();
    req.Ctx = rctx;
    Native native;
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      native.plain = &s;
    } else {
      native.tls = &s;
    }
    native.request = &breq;
    native.buffer = &buf;
    native.detach = detach;
    native.connection = ctx;
    req.native = &native;
    bool keep_alive = breq.keep_alive();
    BeastWriter<Stream> w(s, breq.version(), keep_alive, opts.write_timeout, native);
    try {
      co_await h(w, req);
    } catch (const std::exception& e) {
      log::LocaleLogger().Error("http handler failed", {log::Str("path", req.Path), log::Str("error", e.what())});
      if (!native.hijacked) {
        Error(w, "internal server error", 500);
      }
    }
    rctx.Cancel();
    // The handler took the connection over, so neither Finish nor another header read may touch
    // it.
    if (native.hijacked) co_return;
    if (co_await w.Finish()) co_return;
    if (!keep_alive) {
      error_code ignored;
      low.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

asio::awaitable<void> PlainSession(tcp::socket sock, util::Context ctx, std::shared_ptr<const ServerOptions> opts,
                                   std::shared_ptr<const Handler> h, std::shared_ptr<const Detach> detach) {
  error_code ec;
  // Asked before the socket moves into the stream; if it fails, as when the peer has gone, remote
  // stays empty.
  auto ep = sock.remote_endpoint(ec);
  std::string remote = ec ? std::string() : FormatEndpoint(ep);
  beast::tcp_stream s(std::move(sock));
  Closer closer;
  auto ex = s.get_executor();
  // Cancellation may come from another thread, so the callback only posts: on the strand the close
  // cannot run alongside the session, whose pending read or write then fails.
  auto reg = ctx.OnCancel([alive = closer.alive, ex, &s] {
    asio::post(ex, [alive, &s] {
      if (*alive) beast::get_lowest_layer(s).socket().close();
    });
  });
  co_await ServeRequests(s, ctx, *opts, *h, remote, false, detach.get());
  *closer.alive = false;
  // The flag is cleared first: a close already posted still runs later, finds false and leaves the
  // destroyed stream alone.
  reg.Reset();
}

// Works like PlainSession with a handshake, under its own deadline, in front. It passes no Detach,
// so native.detach is null here.
asio::awaitable<void> TLSSession(tcp::socket sock, util::Context ctx, std::shared_ptr<const ServerOptions> opts,
                                 std::shared_ptr<const Handler> h) {
  error_code ec;
  auto ep = sock.remote_endpoint(ec);
  std::string remote = ec ? std::string() : FormatEndpoint(ep);
  beast::ssl_stream<beast::tcp_stream> s(beast::tcp_stream(std::move(sock)), *opts->tls);
  Closer closer;
  auto ex = s.get_executor();
  auto reg = ctx.OnCancel([alive = closer.alive, ex, &s] {
    asio::post(ex, [alive, &s] {
      if (*alive) beast::get_lowest_layer(s).socket().close();
    });
  });
  auto hs = opts->read_timeout.count() > 0 ? opts->read_timeout : std::chrono::nanoseconds(std::chrono::seconds(30));
  beast::get_lowest_layer(s).expires_after(hs);
  auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, kTuple);
  if (!hec) co_await ServeRequests(s, ctx, *opts, *h, remote, true, nullptr);
  *closer.alive = false;
  reg.Reset();
}

// An explicit maximum wins. Otherwise half the descriptor limit, but at least 64: a limit of 1024
// gives 512, one of 100 gives 64.
std::size_t ConnectionCap(const ServerOptions& opts) {
  if (opts.max_connections > 0) return opts.max_connections;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 4096;
  return std::max<std::size_t>(64, rl.rlim_cur / 2);
}

// Counts a session while it runs.
asio::awaitable<void> Counted(std::shared_ptr<std::atomic<std::size_t>> n, asio::awaitable<void> session) {
  // A destructor gives the place back even when the session throws. The matching increment is made
  // by the code that spawns it.
  struct Release {
    std::atomic<std::size_t>& n;
    ~Release() { --n; }
  } release{*n};
  co_await std::move(session);
}

// Over the cap: a short 503 on the fresh socket (its send buffer is empty, so this cannot block)
// and the descriptor is given back at once.
template <class Socket>
void Refuse(Socket& sock) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  error_code ec;
  sock.non_blocking(true, ec);
  // A request already received and left unread would turn the close into a reset.
  std::array<char, 4096> scratch;
  // Reads until nothing is left, which a non-blocking socket reports as an error; that one is
  // expected and cleared below.
  while (!ec && sock.read_some(asio::buffer(scratch), ec) > 0) {
  }
  ec.clear();
  sock.write_some(asio::buffer(kBusy), ec);
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

asio::awaitable<void> AcceptLoop(tcp::acceptor& acc, util::Context ctx, std::shared_ptr<const ServerOptions> opts,
                                 std::shared_ptr<const Handler> h, util::TaskGroup& sessions) {
  auto ex = co_await asio::this_coro::executor;
  // Pause after a failed accept: 5 ms, doubled to 10, 20 and so on up to 1000 ms; a success resets
  // it.
  std::chrono::milliseconds delay{0};
  const std::size_t cap = ConnectionCap(*opts);
  auto open = std::make_shared<std::atomic<std::size_t>>(0);
  // The group outlives every session and detached task: the server waits for them all.
  auto detach = std::make_shared<const Detach>([&sessions, open](const asio::any_io_executor& ex, asio::awaitable<void> task) {
    ++*open;  // before the handing session ends and gives its own place back
    sessions.Spawn(ex, Counted(open, std::move(task)), "http detached");
  });
  bool warned = false;
  while (!ctx.Done()) {
    auto strand = asio::make_strand(ex);
    auto [ec, sock] = co_await acc.async_accept(strand, kTuple);
    if (ec) {
      if (ctx.Done() || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      // Out of descriptors and the like: back off and go on listening.
      delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
      log::LocaleLogger().Warn("http: Accept error: " + ec.message() + "; retrying in " + log::FormatDuration(delay));
      co_await ctx.Sleep(delay);
      continue;
    }
    delay = std::chrono::milliseconds(0);
    // Detached tasks raise the count without being held to the cap, so it can go above it; hence
    // >= and not ==.
    if (open->load() >= cap) {
      if (!warned) log::LocaleLogger().Warn("http: too many connections", {log::Int("max", int64_t(cap))});
      warned = true;
      Refuse(sock);
      continue;
    }
    warned = false;
    // Counted here and not in the coroutine, so the next turn of the loop sees a session that has
    // not started yet.
    ++*open;
    auto cctx = ctx.Child();
    if (opts->tls) {
      sessions.Spawn(strand, Counted(open, TLSSession(std::move(sock), cctx, opts, h)), "https session");
    } else {
      sessions.Spawn(strand, Counted(open, PlainSession(std::move(sock), cctx, opts, h, detach)), "http session");
    }
  }
}

// An empty host means all IPv4 interfaces, and localhost becomes the IPv4 loopback without a
// lookup. Names that are not literal addresses go through a lookup that blocks the thread; its
// first result is taken.
util::Result<tcp::endpoint> Resolve(const std::string& host, uint16_t port) {
  if (host.empty()) return tcp::endpoint(tcp::v4(), port);
  error_code ec;
  auto a = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  if (!ec) return tcp::endpoint(a, port);
  asio::io_context io;
  tcp::resolver r(io);
  auto res = r.resolve(host, std::to_string(port), ec);
  if (ec || res.empty()) return util::Error("lookup " + host + ": " + (ec ? ec.message() : "no address"));
  return res.begin()->endpoint();
}
}  // namespace serve_detail
using namespace serve_detail;

asio::awaitable<util::Error> Serve(util::Context ctx, ServerOptions opts, Handler h) {
  auto hp = SplitHostPort(opts.addr);
  if (!hp) co_return hp.error();
  auto ep = Resolve(hp->first, hp->second);
  if (!ep) co_return ep.error();
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  // Shared: a close posted by the cancel callback may run after this frame is gone.
  auto acc = std::make_shared<tcp::acceptor>(strand);
  error_code ec;
  acc->open(ep->protocol(), ec);
  // Each step needs the ones before it, so ec still holds the first failure when it is reported.
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc->bind(*ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return util::Error("listen tcp " + opts.addr + ": " + ec.message());
  // With port 0 the system picks one, so it is read back from the socket; opts is moved away right
  // after.
  if (opts.on_listen) opts.on_listen(acc->local_endpoint().port());
  auto sopts = std::make_shared<const ServerOptions>(std::move(opts));
  auto handler = std::make_shared<const Handler>(std::move(h));
  // Closing on the acceptor's strand keeps it from running alongside AcceptLoop and makes the
  // pending accept fail, which ends the loop.
  auto reg = ctx.OnCancel([acc, strand] { asio::post(strand, [acc] { acc->close(); }); });
  util::TaskGroup sessions;
  co_await asio::co_spawn(strand, AcceptLoop(*acc, ctx, sopts, handler, sessions), asio::use_awaitable);
  reg.Reset();
  // The loop ended because ctx ended: the sessions are closing too.
  co_await sessions.Wait();
  co_return util::Error();
}

}  // namespace engine::http
