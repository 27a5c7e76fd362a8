/*
 * Opens a pair of UDP sockets, sends datagrams through them without blocking and hands incoming
 * ones to the sink registered for the sender's endpoint. Open binds both sockets before Start
 * spawns one receive loop for each. Route and Unroute change the tables the loops read, one for
 * RTP and one for RTCP, both under mu_.
 */
#include "plugins/rtsp/udp_ports.h"

#include "engine/http/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <vector>

namespace plugins::rtsp {

namespace {

// 4 MiB asked for in each direction, to ride out bursts of packets.
constexpr int kSocketBuffer = 4 << 20;
constexpr size_t kMaxIov = 64;

util::Result<std::shared_ptr<udp::socket>> OpenOne(const asio::any_io_executor& ex, const std::string& addr) {
  auto hp = engine::http::SplitHostPort(addr);
  if (!hp) return hp.error();
  util::error_code ec;
  // An empty host binds to all IPv4 addresses; an IPv6 socket needs an explicit IPv6 host.
  asio::ip::address ip = asio::ip::address_v4::any();
  if (!hp->first.empty()) ip = asio::ip::make_address(hp->first, ec);
  if (ec) return util::Error("invalid host in address " + addr + ": " + ec.message());
  // Each socket gets its own strand, which its receive loop and the close on cancellation share.
  auto s = std::make_shared<udp::socket>(asio::make_strand(ex));
  udp::endpoint ep(ip, hp->second);
  s->open(ep.protocol(), ec);
  if (!ec) s->bind(ep, ec);
  if (ec) return util::Error("listen udp " + addr + ": " + ec.message());
  // The result is ignored: the system may grant less, and the socket still works with a smaller
  // buffer.
  s->set_option(udp::socket::receive_buffer_size(kSocketBuffer), ec);
  s->set_option(udp::socket::send_buffer_size(kSocketBuffer), ec);
  return s;
}

}  // namespace

util::Result<std::shared_ptr<UDPPorts>> UDPPorts::Open(const asio::any_io_executor& ex, const std::string& rtp_addr,
                                                       const std::string& rtcp_addr) {
  auto p = std::make_shared<UDPPorts>();
  auto rtp = OpenOne(ex, rtp_addr);
  if (!rtp) return rtp.error();
  auto rtcp = OpenOne(ex, rtcp_addr);
  if (!rtcp) return rtcp.error();
  p->rtp_ = *rtp;
  p->rtcp_ = *rtcp;
  util::error_code ec;
  // The port is read back from the socket, so an address with port 0 reports the one the system
  // chose.
  p->rtp_port_ = p->rtp_->local_endpoint(ec).port();
  p->rtcp_port_ = p->rtcp_->local_endpoint(ec).port();
  return p;
}

void UDPPorts::Start(const util::Context& ctx, util::TaskGroup& tasks) {
  tasks.Spawn(rtp_->get_executor(), Receive(shared_from_this(), false, ctx), "rtsp udp rtp");
  tasks.Spawn(rtcp_->get_executor(), Receive(shared_from_this(), true, ctx), "rtsp udp rtcp");
}

bool UDPPorts::Send(udp::socket& s, const udp::endpoint& to, std::span<const asio::const_buffer> bufs) {
  std::array<iovec, kMaxIov> iov;
  size_t n = 0;
  for (auto& b : bufs) {
    // A datagram has to go out whole, so more than 64 pieces is refused rather than cut short.
    if (n == kMaxIov) return false;
    iov[n++] = iovec{const_cast<void*>(b.data()), b.size()};
  }
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.data());
  msg.msg_namelen = socklen_t(to.size());
  msg.msg_iov = iov.data();
  msg.msg_iovlen = n;
  // The pieces are gathered into one datagram by the kernel. A full send buffer makes the call
  // fail at once, and that is reported as false.
  return ::sendmsg(s.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0;
}

void UDPPorts::Route(bool rtcp, const udp::endpoint& from, Sink sink) {
  std::lock_guard lk(mu_);
  // A second route for the same endpoint replaces the first.
  routes_[rtcp ? 1 : 0][from] = std::make_shared<Sink>(std::move(sink));
}

// Does not wait for a sink that is already running: the loop holds its own reference, so a sink
// can still be called once just after its route is gone.
void UDPPorts::Unroute(bool rtcp, const udp::endpoint& from) {
  std::lock_guard lk(mu_);
  routes_[rtcp ? 1 : 0].erase(from);
}

asio::awaitable<void> UDPPorts::Receive(std::shared_ptr<UDPPorts> self, bool rtcp, util::Context ctx) {
  auto sock = rtcp ? self->rtcp_ : self->rtp_;
  // The cancel callback may run on another thread, so the close is posted to the socket's strand.
  // It ends the pending receive, which would otherwise wait for the next datagram. The callback
  // holds the socket by shared_ptr, and reg keeps the registration for the life of the loop.
  auto reg = ctx.OnCancel([sock] {
    asio::post(sock->get_executor(), [sock] {
      util::error_code ec;
      sock->close(ec);
    });
  });
  // Larger than the biggest UDP payload, so no datagram is truncated.
  std::vector<uint8_t> buf(65536);
  udp::endpoint from;
  while (!ctx.Done()) {
    auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || ctx.Done()) break;
    if (ec) continue;  // ICMP errors of earlier sends surface here
    // The sink is copied out and called after the lock is released. It can then call Route or
    // Unroute itself without deadlock, and a slow sink does not hold up the other loop.
    std::shared_ptr<Sink> sink;
    {
      std::lock_guard lk(self->mu_);
      auto& routes = self->routes_[rtcp ? 1 : 0];
      if (auto it = routes.find(from); it != routes.end()) sink = it->second;
    }
    if (sink) (*sink)(std::span<const uint8_t>(buf.data(), n));
  }
}

}  // namespace plugins::rtsp
