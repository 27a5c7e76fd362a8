/*
 * Dials a WebSocket gateway and carries whole messages over the link, replacing the stream when it
 * fails. Dial builds a connected stream, DialWS wraps the first one in a Conn, and Redial swaps in
 * a later one under the mutex. Reads and writes take a shared copy of the current stream, so a
 * swap or a Close cannot free it beneath them. The closed flag is final: once Close has set it,
 * operations report ErrClosedByUs and no new stream is installed.
 */
#include "sdk/conn/websocket/conn.h"

#include "engine/util/resolve.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <mutex>

namespace sdk::conn::websocket {

namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
// Hands error codes back as the first tuple element instead of throwing, which is why each await
// below unpacks and tests one.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

const Error ErrClosedByUs("连接已主动关闭！");

// The executor is kept beside the socket so that Close can post to it. The constructor depends on
// member order: ws copies the executor before ex moves it away.
struct Conn::Stream {
  explicit Stream(asio::any_io_executor ex) : ws(ex), ex(std::move(ex)) {}
  ws::stream<beast::tcp_stream> ws;
  asio::any_io_executor ex;
};

Result<Url> ParseUrl(const std::string& url) {
  constexpr std::string_view scheme = "ws://";
  if (url.compare(0, scheme.size(), scheme) != 0) return Error(fmt::format("malformed ws or wss URL: {}", url));
  auto rest = std::string_view(url).substr(scheme.size());
  auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  Url u;
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (authority.empty()) return Error(fmt::format("malformed ws or wss URL: {}", url));
  std::string_view host = authority, port = "80";
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Error(fmt::format("malformed ws or wss URL: {}", url));
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error(fmt::format("malformed ws or wss URL: {}", url));
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || port.empty()) return Error(fmt::format("malformed ws or wss URL: {}", url));
  u.host = host;
  u.port = port;
  return u;
}

asio::awaitable<Result<std::shared_ptr<Conn::Stream>>> Conn::Dial(std::string url) {
  auto u = ParseUrl(url);
  if (!u) co_return u.error();
  auto ex = co_await asio::this_coro::executor;
  // One deadline for the look-up, the connect and the handshake.
  const auto deadline = std::chrono::steady_clock::now() + 45s;
  // The deadline was fixed before this wait, so a look-up that takes 5 s leaves 40 s for the
  // connect and handshake.
  auto [rec, endpoints] = co_await engine::util::ResolveWithin(u->host, u->port, 45s);
  if (rec) co_return Error(fmt::format("dial tcp {}:{}: {}", u->host, u->port, rec.message()));
  auto s = std::make_shared<Conn::Stream>(ex);
  auto& tcp_stream = beast::get_lowest_layer(s->ws);
  tcp_stream.expires_at(deadline);
  auto [cec, ep] = co_await tcp_stream.async_connect(endpoints, kAwait);
  if (cec) co_return Error(fmt::format("dial tcp {}:{}: {}", u->host, u->port, cec.message()));
  // ParseUrl removed the brackets for the resolver; the Host header needs them back around an IPv6
  // address.
  std::string host = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
  auto [hec] = co_await s->ws.async_handshake(host + ":" + u->port, u->target, kAwait);
  if (hec) co_return Error(fmt::format("websocket: bad handshake: {}", hec.message()));
  // Without this the dialling deadline would still be armed and would break a healthy link 45 s
  // after the dial began.
  tcp_stream.expires_never();
  // A silent peer is found by pings: no traffic for a minute ends the link.
  ws::stream_base::timeout t{};
  t.handshake_timeout = 30s;
  t.idle_timeout = 60s;
  t.keep_alive_pings = true;
  s->ws.set_option(t);
  // 64 << 20 is 64 MiB; a longer message fails the read.
  s->ws.read_message_max(64 << 20);
  co_return s;
}

asio::awaitable<Result<std::unique_ptr<Conn>>> Conn::DialWS(std::string url, std::shared_ptr<logger::Logger> log) {
  auto s = co_await Dial(url);
  if (!s) co_return s.error();
  std::unique_ptr<Conn> c(new Conn());
  c->url_ = std::move(url);
  c->log_ = std::move(log);
  c->s_ = std::move(*s);
  co_return c;
}

Conn::~Conn() = default;

// The lock covers only the pointer copy, so no mutex is held across a network wait.
std::shared_ptr<Conn::Stream> Conn::Current() const {
  std::lock_guard lk(mu_);
  return s_;
}

// The flag is tested again after the wait because Close makes a pending read fail with a socket
// error, and callers must see ErrClosedByUs instead.
asio::awaitable<Result<Message>> Conn::ReadOnce() {
  if (IsClosed()) co_return ErrClosedByUs;
  auto s = Current();
  beast::flat_buffer buf;
  auto [ec, n] = co_await s->ws.async_read(buf, kAwait);
  if (IsClosed()) co_return ErrClosedByUs;
  if (ec) co_return Error(ec.message());
  Message m;
  m.type = s->ws.got_text() ? MessageType::Text : MessageType::Binary;
  m.data = beast::buffers_to_string(buf.data());
  co_return m;
}

// data is taken by value so that the buffer lives in the coroutine frame until the write has
// finished.
asio::awaitable<Error> Conn::WriteOnce(MessageType type, std::string data) {
  if (IsClosed()) co_return ErrClosedByUs;
  auto s = Current();
  s->ws.text(type == MessageType::Text);
  auto [ec, n] = co_await s->ws.async_write(asio::buffer(data), kAwait);
  if (IsClosed()) co_return ErrClosedByUs;
  if (ec) co_return Error(ec.message());
  co_return Error();
}

asio::awaitable<Error> Conn::Redial() {
  auto s = co_await Dial(url_);
  if (!s) co_return s.error();
  std::lock_guard lk(mu_);
  // Close sets the flag under this same mutex. Either it runs first and the new stream is dropped
  // here, or it runs later and finds the new stream in s_.
  if (IsClosed()) co_return ErrClosedByUs;
  s_ = std::move(*s);
  co_return Error();
}

asio::awaitable<Result<Message>> Conn::Read() {
  auto m = co_await ReadOnce();
  if (m || IsClosed()) co_return m;
  // A true Error means failure. The caller then gets the original read error, not the one from
  // dialling.
  if (co_await Redial()) co_return m;
  co_return co_await ReadOnce();
}

asio::awaitable<Result<std::string>> Conn::ReadJson() {
  auto m = co_await Read();
  if (!m) co_return m.error();
  co_return std::move(m->data);
}

asio::awaitable<Error> Conn::Write(MessageType type, std::string data) {
  // Passes a copy, since the retry below still needs the data.
  auto err = co_await WriteOnce(type, data);
  if (!err || IsClosed()) co_return err;
  if (co_await Redial()) co_return err;
  co_return co_await WriteOnce(type, std::move(data));
}

asio::awaitable<Error> Conn::WriteJson(std::string json) { co_return co_await Write(MessageType::Text, std::move(json)); }

// Returns before the socket is closed. The posted job holds its own references to the stream and
// the logger, so it can run after this Conn is destroyed.
void Conn::Close() {
  std::shared_ptr<Stream> s;
  {
    std::lock_guard lk(mu_);
    is_close_ = true;
    s = s_;
  }
  if (!s) return;
  // The socket belongs to its executor: close it there, never under a running operation.
  asio::post(s->ex, [s, log = log_] {
    auto& sock = beast::get_lowest_layer(s->ws).socket();
    beast::error_code ignored, ec;
    // Shutdown fails when the peer has already gone, so its error is dropped and only a failed
    // close is logged.
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ec);
    if (ec && log) log->Error(fmt::format("关闭websocket错误{}", ec.message()));
  });
}

}  // namespace sdk::conn::websocket
