#pragma once
// The socket side of the PS plugin: shared and private TCP and UDP receivers (tcp_receiver.cpp,
// udp_receiver.cpp). Only PSConfig uses these.
#include "engine/util/context.h"
#include "engine/util/error.h"
#include "plugins/ps/ps_config.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <string>

namespace plugins::ps {

namespace asio = boost::asio;

// "127.0.0.1:58200", ":58200" (all interfaces) as an endpoint address and port.
engine::util::Result<std::pair<asio::ip::address, uint16_t>> ParseListenAddr(const std::string& addr);

// "host:port" a socket is bound to, for log lines; empty when it has none.
template <class Socket>
std::string LocalAddr(const Socket& s) {
  boost::system::error_code ec;
  auto ep = s.local_endpoint(ec);
  return ec ? std::string() : ep.address().to_string() + ":" + std::to_string(ep.port());
}

struct TCPReceiver {
  static engine::util::Result<std::shared_ptr<asio::ip::tcp::acceptor>> Bind(const asio::any_io_executor& ex,
                                                                              const std::string& addr);
  // The shared port: every connection is routed by the SSRC of its first packet. Ends with ctx.
  static asio::awaitable<void> AcceptShared(PSConfig& conf, std::shared_ptr<asio::ip::tcp::acceptor> acc,
                                            std::string addr, engine::util::Context ctx);
  static asio::awaitable<void> ServeTCP(PSConfig& conf, asio::ip::tcp::socket s, engine::util::Context ctx);
  // A private port: one accept loop for the publisher's lifetime.
  static asio::awaitable<void> AcceptPrivate(std::shared_ptr<PSPublisher> pub,
                                             std::shared_ptr<asio::ip::tcp::acceptor> acc);
  static asio::awaitable<void> ServeTCP(std::shared_ptr<PSPublisher> pub, asio::ip::tcp::socket s);
};

struct UDPReceiver {
  static constexpr int kSocketBuffer = 1 << 20;
  static constexpr auto kReadTimeout = std::chrono::seconds(10);
  static engine::util::Result<std::shared_ptr<asio::ip::udp::socket>> Open(const asio::any_io_executor& ex,
                                                                            const std::string& addr);
  // The shared port: datagrams are routed by SSRC. Ends with ctx or a read error.
  static asio::awaitable<void> ServeUDP(PSConfig& conf, std::shared_ptr<asio::ip::udp::socket> s, std::string addr,
                                        engine::util::Context ctx);
  // A private socket: ends after 10 s without a datagram, then closes the publisher.
  static asio::awaitable<void> ServeUDP(std::shared_ptr<PSPublisher> pub, std::shared_ptr<asio::ip::udp::socket> s);
};

}  // namespace plugins::ps
