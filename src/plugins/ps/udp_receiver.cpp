// RTP over UDP into PS publishers: the shared port, where datagrams are routed by SSRC, and
// private sockets of one publisher.
#include "plugins/ps/ps_publisher.h"
#include "plugins/ps/receivers.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace plugins::ps {

namespace util = engine::util;
namespace log = engine::log;
using udp = asio::ip::udp;

namespace detail {

// Closes the socket on its executor (safe from any task).
class UDPCloser : public engine::Closer {
 public:
  explicit UDPCloser(std::shared_ptr<udp::socket> s) : s_(std::move(s)) {}
  void Close() override {
    // The lambda holds its own reference to the socket, so the close still works if the closer is
    // gone before it runs. A pending receive then ends with an error, which breaks the loop of
    // either ServeUDP.
    asio::post(s_->get_executor(), [s = s_] {
      util::error_code ec;
      s->close(ec);
    });
  }

 private:
  std::shared_ptr<udp::socket> s_;
};

}  // namespace detail

namespace {

// Largest UDP payload.
constexpr size_t kDatagramMax = 65536;

}  // namespace

util::Result<std::shared_ptr<udp::socket>> UDPReceiver::Open(const asio::any_io_executor& ex, const std::string& addr) {
  auto ep = ParseListenAddr(addr);
  if (!ep) return ep.error();
  auto s = std::make_shared<udp::socket>(ex);
  udp::endpoint endpoint(ep->first, ep->second);
  util::error_code ec;
  s->open(endpoint.protocol(), ec);
  if (!ec) s->bind(endpoint, ec);
  if (ec) return util::Error("listen udp " + addr + ": " + ec.message());
  // Bursts of a key frame must not overflow the kernel's queue.
  s->set_option(udp::socket::receive_buffer_size(kSocketBuffer), ec);
  // The results of both size options go untested: a system that refuses the size still leaves a
  // bound, usable socket.
  s->set_option(udp::socket::send_buffer_size(kSocketBuffer), ec);
  return s;
}

asio::awaitable<void> UDPReceiver::ServeUDP(PSConfig& conf, std::shared_ptr<udp::socket> s, std::string addr,
                                            util::Context ctx) {
  const std::string local = LocalAddr(*s);
  auto closer = std::make_shared<detail::UDPCloser>(s);
  auto onStop = ctx.OnCancel([closer] { closer->Close(); });
  conf.plugin->Logger.Info("start receive ps stream from", {log::Str("udp", local)});
  std::vector<uint8_t> buf(kDatagramMax);
  std::shared_ptr<PSPublisher> current;
  std::optional<uint32_t> last_ssrc;
  util::RTPPacket packet;
  while (true) {
    auto [ec, n] = co_await s->async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    std::span<const uint8_t> datagram(buf.data(), n);
    if (auto err = packet.Unmarshal(datagram)) {
      conf.plugin->Logger.Error("gb28181 decode rtp error:", {log::Err(err)});
      continue;
    }
    // FindStream runs again only when the SSRC changes or no open publisher is held, so a steady
    // stream is looked up once. Datagrams of two SSRCs that alternate are looked up at every
    // switch.
    if (!last_ssrc || packet.SSRC != *last_ssrc || !current || current->IsClosed()) {
      const bool changed = !last_ssrc || packet.SSRC != *last_ssrc;
      last_ssrc = packet.SSRC;
      auto reg = conf.FindStream(packet.SSRC);
      if (!reg) {
        // The lookup is repeated for every datagram of an unknown SSRC, but only the first of a
        // run is logged, which keeps a device without a stream from flooding the log.
        if (changed) conf.plugin->Logger.Warn("ssrc not found", {log::Uint("ssrc", packet.SSRC)});
        current.reset();
        continue;
      }
      current = reg->Publisher();
      // The socket's address is the reader id. After a refusal current is empty, so the next
      // datagram tries to bind again.
      if (current && !current->BindReader(reinterpret_cast<uintptr_t>(s.get()), "udp " + local)) current.reset();
    }
    // Datagrams that come before the publisher are dropped; the shared TCP port holds such packets
    // in EarlyPackets instead.
    if (!current) continue;
    (void)current->PushPS(datagram);
  }
  conf.plugin->Logger.Info("stop receive ps stream from", {log::Str("udp", local)});
  conf.shareUDP.Delete(addr);
}

asio::awaitable<void> UDPReceiver::ServeUDP(std::shared_ptr<PSPublisher> pub, std::shared_ptr<udp::socket> s) {
  using namespace asio::experimental::awaitable_operators;
  const std::string local = LocalAddr(*s);
  // A refused socket leaves before SetIO and Stop, so the publisher is not touched on its behalf.
  if (!pub->BindReader(reinterpret_cast<uintptr_t>(s.get()), "udp " + local)) co_return;
  pub->SetIO(std::make_shared<detail::UDPCloser>(s));
  pub->Logger.Info("start receive ps stream from", {log::Str("udp", local)});
  std::vector<uint8_t> buf(kDatagramMax);
  asio::steady_timer timer(s->get_executor());
  util::Error err;
  while (true) {
    // Rearmed before each receive, so the limit applies to the silence between two datagrams and
    // not to the whole session.
    timer.expires_after(kReadTimeout);
    auto receive = s->async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)) ||
                   timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The first operation to finish cancels the other. With as_tuple a failed receive also counts
    // as finished, so it arrives as index 0 with ec set, and index 1 means only that the timer
    // completed first.
    auto res = co_await std::move(receive);
    if (res.index() == 1) {
      err = util::Error("i/o timeout");
      break;
    }
    auto [ec, n] = std::get<0>(res);
    if (ec) {
      err = util::Error(ec.message());
      break;
    }
    (void)pub->PushPS(std::span<const uint8_t>(buf.data(), n));
  }
  pub->Logger.Info("stop receive ps stream from", {log::Str("udp", local)});
  pub->Stop({log::Err(err)});
}

}  // namespace plugins::ps
