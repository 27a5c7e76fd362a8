#pragma once
// The raw TCP listener of records that carry `TCP`, and the connection it hands to the plugin.
#include "engine/config/settings.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace engine::config {

// An accepted connection, plain or TLS (handshake done).
class TCPConn {
 public:
  using tcp = asio::ip::tcp;
  explicit TCPConn(tcp::socket s) : plain_(std::move(s)) {}
  explicit TCPConn(std::unique_ptr<asio::ssl::stream<tcp::socket>> s) : plain_(s->get_executor()), tls_(std::move(s)) {}

  tcp::socket& Socket() { return tls_ ? tls_->next_layer() : plain_; }
  asio::ssl::stream<tcp::socket>* TLS() { return tls_.get(); }
  std::string RemoteAddr();
  asio::awaitable<std::size_t> ReadSome(asio::mutable_buffer b, util::error_code& ec);
  asio::awaitable<std::size_t> WriteAll(asio::const_buffer b, util::error_code& ec);
  void Close();

 private:
  tcp::socket plain_;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls_;
};

using ServeTCP = std::function<asio::awaitable<void>(std::shared_ptr<TCPConn>)>;
// Decides about an address that cannot be listened on: true goes on without it.
using ListenErrorHook = std::function<bool(const std::string& addr, const util::Error& err)>;

// Listens on ListenAddr (and ListenAddrTLS) with ListenNum accept loops each (0: one per core)
// and serves every connection on a task of its own until ctx ends. A failure to listen or to
// load the certificate ends the process, unless onError takes the listen failure.
asio::awaitable<void> ListenTCP(const TCP& cfg, util::Context ctx, ServeTCP serve, ListenErrorHook onError = {});

// The delay before the next accept after a temporary error: 5 ms, doubled, at most 1 s.
std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds prev);
// Accept errors that Go's network layer calls temporary (descriptors or buffers exhausted,
// aborted handshakes): retried after a delay.
bool TemporaryAcceptError(const util::error_code& ec);

}  // namespace engine::config
