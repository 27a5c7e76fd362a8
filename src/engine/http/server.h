#pragma once
// The HTTP/1.1 server over Beast: one coroutine per connection on a strand of its own, keep-alive,
// chunked replies for handlers that flush (server-sent events), optional TLS.
#include "engine/http/handler.h"

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace boost::asio::ssl {
class context;
}

namespace engine::http {

struct ServerOptions {
  std::string addr;  // "host:port" or ":port"
  std::chrono::nanoseconds read_timeout{};
  std::chrono::nanoseconds write_timeout{};
  std::chrono::nanoseconds idle_timeout{};
  // Bounds reading a request (and waiting for the next one) when the timeouts above are 0, so
  // that idle or slow clients cannot hold connections for ever.
  std::chrono::nanoseconds header_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds keep_alive_limit = std::chrono::seconds(120);
  // Connections served at once; more are answered 503 and closed. 0: half the descriptor limit,
  // leaving the rest to the media and signalling sockets of the process.
  std::size_t max_connections = 0;
  // The largest body a request to method and path may carry; null: kDefaultBodyLimit.
  std::function<std::size_t(std::string_view method, std::string_view path)> body_limit;
  std::shared_ptr<asio::ssl::context> tls;  // null: plain HTTP
  // Told the bound port once listening (useful with port 0).
  std::function<void(uint16_t port)> on_listen;
};

// Serves h until ctx ends (no error) or listening fails (that error).
asio::awaitable<util::Error> Serve(util::Context ctx, ServerOptions opts, Handler h);

// "host:port" → host ("" for all interfaces) and port; error when the port is not a number.
util::Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view addr);

}  // namespace engine::http
