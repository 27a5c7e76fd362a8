/*
 * Sends a clip as RTP in an endless loop, over UDP or TCP, until the context is cancelled or an
 * error occurs. Open comes first and binds a local port, so that the SDP answer can name it;
 * SendClip then takes over the socket, makes the TCP connection if one is needed, and paces
 * packets by the clip's decode times. Cancellation closes the sockets, which wakes whatever
 * operation is waiting. An empty Error means the stream was cancelled, not that it failed.
 */
#include "tools/camera/media_sender.h"

#include "tools/media/ps_packer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <optional>

namespace tools::camera {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {
constexpr auto kConnectFor = std::chrono::seconds(10);
constexpr auto kConnectRetry = std::chrono::milliseconds(100);
constexpr size_t kRtpPayload = 1400;
constexpr uint64_t k33Bits = (uint64_t{1} << 33) - 1;
// Completions return their error code in a tuple instead of throwing, so each call site can check
// for cancellation first.
constexpr auto use = asio::as_tuple(asio::use_awaitable);
}  // namespace

// Open fills exactly one of the three. In the acceptor case SendClip later puts the accepted
// connection into tcp_sock, so sending needs to tell only UDP from TCP.
struct MediaSocket::Impl {
  std::optional<udp::socket> udp_sock;
  std::optional<tcp::socket> tcp_sock;  // bound, connects to the server
  std::optional<tcp::acceptor> acceptor;  // the server connects
  uint16_t port = 0;
};

MediaSocket::MediaSocket(MediaSocket&&) noexcept = default;
MediaSocket& MediaSocket::operator=(MediaSocket&&) noexcept = default;
MediaSocket::~MediaSocket() = default;
// Read this before moving the socket into SendClip; a moved-from MediaSocket has no Impl to read.
uint16_t MediaSocket::LocalPort() const { return impl->port; }

Result<MediaSocket> MediaSocket::Open(const asio::any_io_executor& ex, const MediaOffer& offer,
                                      const std::string& local_ip) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(local_ip, ec);
  if (ec) return Error("bad local address " + local_ip);
  MediaSocket s;
  s.impl = std::make_unique<Impl>();
  auto& i = *s.impl;
  // Port 0 lets the system choose a free port, which is then read back. Once a step sets ec the
  // later ones are skipped, so the first error is the one reported.
  if (!offer.tcp) {
    i.udp_sock.emplace(ex);
    i.udp_sock->open(addr.is_v4() ? udp::v4() : udp::v6(), ec);
    if (!ec) i.udp_sock->bind({addr, 0}, ec);
    if (!ec) i.port = i.udp_sock->local_endpoint(ec).port();
  } else if (offer.server_listens) {
    i.tcp_sock.emplace(ex);
    i.tcp_sock->open(addr.is_v4() ? tcp::v4() : tcp::v6(), ec);
    if (!ec) i.tcp_sock->bind({addr, 0}, ec);
    if (!ec) i.port = i.tcp_sock->local_endpoint(ec).port();
  } else {
    i.acceptor.emplace(ex);
    i.acceptor->open(addr.is_v4() ? tcp::v4() : tcp::v6(), ec);
    if (!ec) i.acceptor->bind({addr, 0}, ec);
    // Listening starts here, so the server can connect before SendClip reaches its accept.
    if (!ec) i.acceptor->listen(1, ec);
    if (!ec) i.port = i.acceptor->local_endpoint(ec).port();
  }
  if (ec) return Error("media socket on " + local_ip + ": " + ec.message());
  return s;
}

namespace {

// A bound socket cannot be reused after a refused connect: each try opens a fresh one on the
// same local port.
asio::awaitable<Error> Connect(tcp::socket& s, tcp::endpoint to, engine::util::Context ctx) {
  // Saved before the first attempt because closing the socket loses the address; each retry must
  // bind the same port that was read from LocalPort.
  const auto local = s.local_endpoint();
  const auto until = Clock::now() + kConnectFor;
  while (true) {
    auto [ec] = co_await s.async_connect(to, use);
    if (!ec) co_return Error();
    // Cancellation returns the same empty Error as success, so the caller has to check ctx after
    // Connect.
    if (ctx.Done()) co_return Error();
    if (Clock::now() >= until) co_return Error("connect " + to.address().to_string() + ":" + std::to_string(to.port()) + ": " + ec.message());
    if (!co_await ctx.Sleep(kConnectRetry)) co_return Error();
    boost::system::error_code ignored;
    s.close(ignored);
    s.open(local.protocol(), ignored);
    s.set_option(tcp::socket::reuse_address(true), ignored);
    s.bind(local, ignored);
  }
}

}  // namespace

// The clip is held by reference across suspensions, so it must outlive this coroutine; sock and
// offer are owned by it. The loop has no end of its own.
asio::awaitable<Error> SendClip(MediaSocket sock, MediaOffer offer, const ps_fixtures::Clip& clip, uint32_t ssrc,
                                engine::util::Context ctx, std::function<void()> on_streaming) {
  auto& i = *sock.impl;
  boost::system::error_code ec;
  const auto server_ip = asio::ip::make_address(offer.ip, ec);
  if (ec) co_return Error("bad media address " + offer.ip);
  // Closing the sockets ends any wait on them.
  auto closer = ctx.OnCancel([&i] {
    boost::system::error_code ignored;
    if (i.udp_sock) i.udp_sock->close(ignored);
    if (i.tcp_sock) i.tcp_sock->close(ignored);
    if (i.acceptor) i.acceptor->close(ignored);
  });

  if (i.tcp_sock) {
    // The offer's port is the server's listening port in this branch.
    if (auto err = co_await Connect(*i.tcp_sock, {server_ip, offer.port}, ctx)) co_return err;
  } else if (i.acceptor) {
    auto deadline = ctx.WithTimeout(i.acceptor->get_executor(), kConnectFor);
    // The timeout closes the acceptor, which makes the pending accept fail.
    auto stop_accept = deadline.OnCancel([&i] {
      boost::system::error_code ignored;
      i.acceptor->close(ignored);
    });
    auto [aec, peer] = co_await i.acceptor->async_accept(use);
    // ctx is tested before aec: both a cancel and the timeout abort the accept, but only the
    // timeout leaves ctx running and counts as an error.
    if (ctx.Done()) co_return Error();
    if (aec) co_return Error("no connection from the server on port " + std::to_string(i.port) + ": " + aec.message());
    i.tcp_sock.emplace(std::move(peer));
    i.acceptor->close(ec);
  }
  // Catches a cancel during Connect, so that on_streaming is called only for a usable transport,
  // once, before the first packet.
  if (ctx.Done()) co_return Error();
  on_streaming();

  const udp::endpoint udp_to(server_ip, offer.port);
  ps_fixtures::PackerOptions popt;
  popt.audio_type = clip.audio_type;
  popt.has_audio = clip.audio_count > 0;
  // Declared outside the loop so numbering runs on across rounds; it wraps from 65535 to 0.
  uint16_t seq = 0;
  const auto start = Clock::now();
  const uint64_t first_dts = clip.frames.empty() ? 0 : clip.frames.front().dts;
  for (uint64_t round = 0;; ++round) {
    // Time stamps go on across rounds, as a camera's clock does.
    const uint64_t shift = round * clip.duration;
    // Each round shifts a fresh copy of the original frames, so with a duration of 900000 ticks
    // round 2 is shifted by 1800000. The mask wraps the result to 33 bits, the width of MPEG time
    // stamps.
    std::vector<ps_fixtures::MediaFrame> frames = clip.frames;
    for (auto& f : frames) {
      f.pts = (f.pts + shift) & k33Bits;
      f.dts = (f.dts + shift) & k33Bits;
    }
    const auto packs = ps_fixtures::PackStream(frames, popt);
    // Pack k is timed by frame k, so this relies on PackStream giving one pack per frame, in
    // order.
    for (size_t k = 0; k < packs.size(); ++k) {
      // Built from the unmasked times, so pacing carries on when the 33-bit stamps wrap.
      const uint64_t at = clip.frames[k].dts - first_dts + shift;
      // 90 ticks make one millisecond: 3600 ticks become 40000 microseconds. Measuring from start,
      // not from the previous frame, keeps delays from adding up, and a late frame goes out at
      // once.
      const auto when = start + std::chrono::microseconds(at * 1000 / 90);
      if (when > Clock::now() && !co_await ctx.Sleep(when - Clock::now())) co_return Error();
      // RTP carries the low 32 bits of the decode time; all packets of one pack share it.
      const uint32_t ts = static_cast<uint32_t>(frames[k].dts);
      for (const auto& payload : ps_fixtures::SplitPack(packs[k], kRtpPayload)) {
        const auto packet = ps_fixtures::RtpPacket(seq++, ts, ssrc, payload);
        if (i.udp_sock) {
          // An unconnected socket: a port not yet listening costs packets, not the session.
          auto [wec, n] = co_await i.udp_sock->async_send_to(asio::buffer(packet), udp_to, use);
          if (ctx.Done()) co_return Error();
          if (wec && wec != asio::error::connection_refused) co_return Error("send: " + wec.message());
        } else {
          // RFC 4571: 16-bit length, then the packet; one write per packet.
          const std::array<uint8_t, 2> len{static_cast<uint8_t>(packet.size() >> 8), static_cast<uint8_t>(packet.size())};
          const std::array<asio::const_buffer, 2> bufs{asio::buffer(len), asio::buffer(packet)};
          // The buffers only point at len and packet, so the write must finish before this pass
          // ends; awaiting it also keeps packets whole and in order on the stream.
          auto [wec, n] = co_await asio::async_write(*i.tcp_sock, bufs, use);
          if (ctx.Done()) co_return Error();
          if (wec) co_return Error("send: " + wec.message());
        }
      }
    }
  }
}

}  // namespace tools::camera
