#pragma once
// The HTTP/1.1 server over Beast: one coroutine per connection on a strand of its own, keep-alive,
// chunked replies for handlers that flush (server-sent events), optional TLS.
#include "engine/http/handler.h"

#include <chrono>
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
  std::shared_ptr<asio::ssl::context> tls;  // null: plain HTTP
  // Told the bound port once listening (useful with port 0).
  std::function<void(uint16_t port)> on_listen;
};

// Serves h until ctx ends (no error) or listening fails (that error).
asio::awaitable<util::Error> Serve(util::Context ctx, ServerOptions opts, Handler h);

// "host:port" → host ("" for all interfaces) and port; error when the port is not a number.
util::Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view addr);

}  // namespace engine::http
