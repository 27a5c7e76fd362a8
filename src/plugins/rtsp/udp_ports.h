#pragma once
// UDPPorts: the plugin's shared RTP and RTCP sockets (udpaddr, udpaddrrtcp). Players over UDP
// send from them to each client's ports; what arrives is routed by the sender's address to the
// session that set that address up (RTP of a UDP publisher, RTCP keeping a player alive).
// Sends are non-blocking and never wait: a full socket buffer drops the packet. The receive
// loops run on tasks of their own; Route/Unroute and Send are safe from any task.
#include "engine/util/error.h"
#include "engine/util/task.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>

namespace plugins::rtsp {

namespace asio = boost::asio;
namespace util = engine::util;
using udp = asio::ip::udp;

class UDPPorts : public std::enable_shared_from_this<UDPPorts> {
 public:
  // Called with each datagram from a routed address (on the receive loop's task).
  using Sink = std::function<void(std::span<const uint8_t>)>;

  static util::Result<std::shared_ptr<UDPPorts>> Open(const asio::any_io_executor& ex, const std::string& rtp_addr,
                                                      const std::string& rtcp_addr);
  // Runs both receive loops until ctx ends.
  void Start(const util::Context& ctx, util::TaskGroup& tasks);

  uint16_t RTPPort() const { return rtp_port_; }
  uint16_t RTCPPort() const { return rtcp_port_; }
  // Sends one datagram made of bufs; false when it was not sent.
  bool SendRTP(const udp::endpoint& to, std::span<const asio::const_buffer> bufs) { return Send(*rtp_, to, bufs); }
  bool SendRTCP(const udp::endpoint& to, std::span<const asio::const_buffer> bufs) { return Send(*rtcp_, to, bufs); }

  void Route(bool rtcp, const udp::endpoint& from, Sink sink);
  void Unroute(bool rtcp, const udp::endpoint& from);

 private:
  static bool Send(udp::socket& s, const udp::endpoint& to, std::span<const asio::const_buffer> bufs);
  static asio::awaitable<void> Receive(std::shared_ptr<UDPPorts> self, bool rtcp, util::Context ctx);

  std::shared_ptr<udp::socket> rtp_, rtcp_;
  uint16_t rtp_port_ = 0, rtcp_port_ = 0;
  std::mutex mu_;
  std::map<udp::endpoint, std::shared_ptr<Sink>> routes_[2];
};

}  // namespace plugins::rtsp
