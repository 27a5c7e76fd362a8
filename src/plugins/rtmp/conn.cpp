#include "plugins/rtmp/conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace plugins::rtmp {

namespace {
// Makes socket and timer results come back as tuples with an error code instead of exceptions,
// which the index checks after each || rely on.
constexpr auto kConnTuple = asio::as_tuple(asio::use_awaitable);
// Arg returns a reference, so the value for a missing argument needs static lifetime.
const amf::Value kUndefined;
// The pusher's read loop in client.cpp matches the ending "timed out", so keep it when changing
// the text.
const util::Error ErrTimeout("rtmp: read timed out");

// Reads four big-endian bytes, so 00 26 25 A0 gives 2500000. Callers check the length first.
uint32_t U32(const util::Buffer& b) {
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}
}  // namespace

const amf::Value& Command::Arg(size_t i) const { return i < args.size() ? args[i] : kUndefined; }

util::Result<Command> ParseCommand(const Message& m) {
  auto bytes = m.body.Bytes();
  // Type 17 puts a format byte before the values; it is dropped and the rest is decoded as AMF0.
  if (m.type == kCommandAMF3 && !bytes.empty()) bytes = bytes.subspan(1);
  auto vals = amf::DecodeAMF0(bytes);
  if (!vals) return vals.error();
  if (vals->empty() || (*vals)[0].type != amf::Type::String) return util::Error("rtmp: command without name");
  Command c;
  c.name = (*vals)[0].str;
  c.streamID = m.streamID;
  // A second value that is not a number leaves txn at 0, yet it is still not counted among args,
  // which start at the third value.
  if (vals->size() > 1 && (*vals)[1].type == amf::Type::Number) c.txn = (*vals)[1].num;
  for (size_t i = 2; i < vals->size(); ++i) c.args.push_back(std::move((*vals)[i]));
  return c;
}

// Initialisers run in declaration order, so sender_ reads the member sock_, the parameter having
// been moved from, and parser_ can use pool_. The sender is also given tasks, so the group should
// outlive the connection.
Conn::Conn(std::shared_ptr<tcp::socket> sock, ConnOptions opts, util::TaskGroup& tasks)
    : sock_(std::move(sock)),
      opts_(opts),
      sender_(std::make_shared<flv::TagSender>(sock_, opts.sender, tasks)),
      parser_(pool_),
      buf_(64 * 1024) {}

// Acts at once, so it belongs on the strand; SocketCloser is the variant that posts. Passing ec
// keeps a repeated close from throwing.
void Conn::Close() {
  util::error_code ec;
  sock_->shutdown(tcp::socket::shutdown_both, ec);
  sock_->close(ec);
}

void SocketCloser::Close() {
  // The lambda copies the socket pointer, so the closer may be destroyed before the posted work
  // runs.
  asio::post(s_->get_executor(), [s = s_] {
    util::error_code ec;
    s->shutdown(tcp::socket::shutdown_both, ec);
    s->close(ec);
  });
}

// Asks for no more than out can hold, so bytes after the handshake stay in the socket for Read.
asio::awaitable<util::Error> Conn::ReadExactly(std::span<uint8_t> out) {
  using namespace asio::experimental::awaitable_operators;
  size_t got = 0;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (got < out.size()) {
    // Rearmed for each partial read, so the timeout limits the silence between reads and not the
    // whole transfer.
    timer.expires_after(opts_.readTimeout);
    auto r = co_await (sock_->async_read_some(asio::buffer(out.data() + got, out.size() - got), kConnTuple) ||
                       timer.async_wait(kConnTuple));
    if (r.index() == 1) co_return ErrTimeout;
    auto [ec, n] = std::get<0>(r);
    if (ec == asio::error::eof) co_return util::ErrEOF;
    if (ec) co_return util::Error(ec.message());
    got += n;
  }
  received_ += got;
  co_return util::Error();
}

asio::awaitable<util::Error> Conn::AcceptHandshake() {
  std::vector<uint8_t> c0c1(1 + kHandshakeSize);
  if (auto err = co_await ReadExactly(c0c1)) co_return err;
  auto reply = ServerHandshake(c0c1);
  if (!reply) co_return reply.error();
  auto [ec, n] = co_await asio::async_write(*sock_, asio::buffer(*reply), kConnTuple);
  if (ec) co_return util::Error(ec.message());
  // C2 is read only to get past its 1536 bytes; its content is not compared with S1.
  std::vector<uint8_t> c2(kHandshakeSize);
  co_return co_await ReadExactly(c2);
}

asio::awaitable<util::Error> Conn::ClientHandshake() {
  auto hello = ClientHello();
  auto [ec, n] = co_await asio::async_write(*sock_, asio::buffer(hello), kConnTuple);
  if (ec) co_return util::Error(ec.message());
  // S0, S1 and S2 are taken together, 1 + 2 * 1536 = 3073 bytes. Only the version byte S0 is
  // checked, and C2 is sent after all of them have arrived.
  std::vector<uint8_t> s(1 + 2 * kHandshakeSize);
  if (auto err = co_await ReadExactly(s)) co_return err;
  if (s[0] != 3) co_return util::Error("rtmp: server answered handshake version " + std::to_string(s[0]));
  // C2 echoes S1.
  auto [ec2, n2] = co_await asio::async_write(*sock_, asio::buffer(s.data() + 1, kHandshakeSize), kConnTuple);
  if (ec2) co_return util::Error(ec2.message());
  co_return util::Error();
}

bool Conn::Control(const Message& m) {
  switch (m.type) {
    // Swallowed with no further action: the parser has already applied a new chunk size by the
    // time the message gets here.
    case kSetChunkSize:
    case kAbort:
    case kAck:
    case kSetPeerBandwidth:
      return true;
    case kWindowAckSize:
      // A window of 0 is raised to 1, so every read that brings bytes is acknowledged. A body
      // under 4 bytes leaves the window as it was.
      if (m.body.Len() >= 4) window_ = std::max<uint32_t>(U32(m.body), 1);
      return true;
    case kUserControl:
      // Event 6 is a ping request; the reply is event 7 with the same four bytes, taken from
      // offset 2 behind the event number.
      if (m.body.Len() >= 6 && m.body[0] == 0 && m.body[1] == 6) {
        auto body = UserControlBody(7, U32(m.body.SubBuf(2, 4)));
        Send(kCSControl, kUserControl, 0, 0, body);
      }
      return true;
    default:
      return false;
  }
}

asio::awaitable<util::Result<Message>> Conn::Read() {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    // One socket read can complete several messages, so the queue is emptied before the next read.
    // Control messages are handled here and the loop goes on.
    while (!ready_.empty()) {
      Message m = std::move(ready_.front());
      ready_.pop_front();
      if (!Control(m)) co_return m;
    }
    // A connection that can no longer send is reported now, not after up to readTimeout of
    // waiting.
    if (sender_->Failed()) co_return sender_->Failed();
    timer.expires_after(opts_.readTimeout);
    auto r = co_await (sock_->async_read_some(asio::buffer(buf_), kConnTuple) || timer.async_wait(kConnTuple));
    if (r.index() == 1) co_return ErrTimeout;
    auto [ec, n] = std::get<0>(r);
    if (ec == asio::error::eof) co_return util::ErrEOF;
    if (ec) co_return util::Error(ec.message());
    received_ += n;
    // With the default window of 2500000, a read that lifts the total to 2510000 sends that total,
    // and the next acknowledgement is due at 5010000. The value sent is cut to 32 bits, so it
    // wraps after 4 GiB.
    if (received_ - acked_ >= window_) {
      acked_ = received_;
      Send(kCSControl, kAck, 0, 0, U32Body(uint32_t(received_)));
    }
    auto err = parser_.Feed(std::span<const uint8_t>(buf_.data(), n), [&](Message&& m) { ready_.push_back(std::move(m)); });
    if (err) co_return err;
  }
}

util::Error Conn::Send(uint32_t csid, uint8_t type, uint32_t ts, uint32_t streamID,
                       std::span<const asio::const_buffer> body, flv::TagKind kind, bool cork) {
  // The gathered buffers point into writer_ and hold only until the next Gather, so they go
  // straight to the sender.
  return sender_->Send(writer_.Gather(csid, type, ts, streamID, body), kind, cork);
}

util::Error Conn::Send(uint32_t csid, uint8_t type, uint32_t ts, uint32_t streamID, std::span<const uint8_t> body) {
  const asio::const_buffer b(body.data(), body.size());
  return Send(csid, type, ts, streamID, std::span<const asio::const_buffer>(&b, 1));
}

util::Error Conn::SendCommand(uint32_t streamID, const std::vector<uint8_t>& amf0) {
  return Send(kCSCommand, kCommandAMF0, 0, streamID, amf0);
}

util::Error Conn::SendChunkSize() {
  auto err = Send(kCSControl, kSetChunkSize, 0, 0, U32Body(opts_.chunkSize));
  // Switched after the send, because the peer applies the new size only from the chunk that
  // follows this message.
  writer_.SetChunkSize(opts_.chunkSize);
  return err;
}

std::string StreamPathOf(std::string_view app, std::string_view name) {
  while (!app.empty() && app.back() == '/') app.remove_suffix(1);
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  // Slashes at the seam are trimmed first: "live/" and "/cam?a=1" give "live/cam?a=1", and an
  // empty name gives just "live".
  std::string out(app);
  if (!name.empty()) out += "/" + std::string(name);
  return out;
}

util::Result<URL> ParseURL(std::string_view url) {
  if (!url.starts_with("rtmp://")) return util::Error("rtmp: not an rtmp:// URL: " + std::string(url));
  URL u;
  u.tcUrl = std::string(url);
  std::string_view rest = url.substr(7);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return util::Error("rtmp: URL without app: " + std::string(url));
  std::string_view hostport = rest.substr(0, slash);
  rest = rest.substr(slash + 1);
  auto colon = hostport.rfind(':');
  if (colon != std::string_view::npos && hostport.find(']') == std::string_view::npos) {
    u.host = hostport.substr(0, colon);
    u.port = hostport.substr(colon + 1);
  } else {
    u.host = hostport;
  }
  if (!u.host.empty() && u.host.front() == '[' && u.host.back() == ']') u.host = u.host.substr(1, u.host.size() - 2);
  slash = rest.find('/');
  if (u.host.empty() || slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) {
    return util::Error("rtmp: URL needs rtmp://host[:port]/app/name: " + std::string(url));
  }
  u.app = rest.substr(0, slash);
  // Only the first slash splits, so "live/a/b?x=1" gives app "live" and name "a/b?x=1". tcUrl is
  // then rebuilt without the name and its query.
  u.name = rest.substr(slash + 1);
  u.tcUrl = "rtmp://" + std::string(hostport) + "/" + u.app;
  return u;
}

}  // namespace plugins::rtmp
