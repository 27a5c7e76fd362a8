// The socket side of FLV viewers. The request's connection is taken over from the HTTP server
// (so tags go out with direct gathered writes), a watch reads the client side to notice a
// disconnect at once, and the viewer plays on a task of the connection's own.
#include "plugins/flv/flv_session.h"

#include "engine/codec/flv.h"
#include "engine/http/native.h"
#include "engine/plugin_ops.h"
#include "engine/stream_errors.h"
#include "engine/util/task.h"
#include "plugins/flv/flv_viewer.h"
#include "plugins/flv/ws_frame.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plugins::flv {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace http = engine::http;
namespace log = engine::log;
using boost::system::error_code;

namespace session_detail {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using HeaderList = std::vector<std::pair<std::string, std::string>>;

bool WantsWebSocket(const http::Request& r) {
  std::string up = r.Header.Get("Upgrade");
  std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return up == "websocket";
}

std::string StatusLine(unsigned version, int status) {
  const char* text = status == 200 ? "OK" : status == 403 ? "Forbidden" : status == 404 ? "Not Found" : "Error";
  return std::string(version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ") + std::to_string(status) + " " + text + "\r\n";
}

std::string ExtraHeaders(const HeaderList& extra) {
  std::string out;
  for (auto& [k, v] : extra) out += k + ": " + v + "\r\n";
  return out;
}

// A control frame (close, pong) with its payload, as one message.
std::vector<uint8_t> ControlFrame(uint8_t opcode, std::span<const uint8_t> payload) {
  std::array<uint8_t, 10> h;
  size_t n = ws::FrameHeader(opcode, payload.size(), h);
  std::vector<uint8_t> out(h.begin(), h.begin() + ptrdiff_t(n));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> CloseFrame(uint16_t code, std::string_view reason) {
  std::vector<uint8_t> p{uint8_t(code >> 8), uint8_t(code)};
  reason = reason.substr(0, 123);
  p.insert(p.end(), reason.begin(), reason.end());
  return ControlFrame(ws::kClose, p);
}

util::Error SendBytes(TagSender& s, std::span<const uint8_t> bytes) {
  const asio::const_buffer b(bytes.data(), bytes.size());
  return s.Send(std::span<const asio::const_buffer>(&b, 1), TagKind::Header);
}

// The close that answers a client's close (RFC 6455 5.5.1): its status code echoed, none for
// none; a body of one byte cannot hold a code and is a protocol error.
std::vector<uint8_t> CloseReply(std::span<const uint8_t> payload) {
  if (payload.empty()) return ControlFrame(ws::kClose, payload);
  if (payload.size() == 1) return CloseFrame(1002, "");
  return ControlFrame(ws::kClose, payload.first(2));
}

// Reads what the client sends until it leaves: HTTP-FLV clients send nothing more, WebSocket
// clients may send close and ping frames. Its end stops the viewer. A chain of read handlers,
// not a task: while a viewer plays it keeps only this object and one pending read.
class ClientWatch : public std::enable_shared_from_this<ClientWatch> {
 public:
  ClientWatch(std::shared_ptr<tcp::socket> sock, std::weak_ptr<FLVViewer> viewer, bool websocket,
              std::shared_ptr<TagSender> sender)
      : sock_(std::move(sock)), viewer_(std::move(viewer)), sender_(std::move(sender)), websocket_(websocket) {
    // HTTP-FLV clients send nothing that matters: a few bytes a read are enough to notice the end.
    buf_.resize(websocket ? 256 : 16);
  }
  void Start() { ReadMore(); }
  bool Gone() const { return gone_; }
  bool Closed() const { return closed_; }  // a close frame went out, so none follows

 private:
  void ReadMore() {
    sock_->async_read_some(asio::buffer(buf_), [self = shared_from_this()](error_code ec, size_t n) {
      if (ec) return self->End("client closed");
      if (self->websocket_ && self->OnFrames(std::span<const uint8_t>(self->buf_.data(), n))) return;
      self->ReadMore();
    });
  }

  // True once the watch ended on what the client sent.
  bool OnFrames(std::span<const uint8_t> data) {
    while (!data.empty()) {
      size_t used = 0;
      ws::ClientFrame f;
      auto res = parser_.Next(data, used, f);
      data = data.subspan(used);
      if (res == ws::ClientFrameParser::Result::NeedMore) break;
      if (res == ws::ClientFrameParser::Result::Fault) {
        closed_ = true;
        SendBytes(*sender_, CloseFrame(1002, ""));
        End("websocket protocol error");
        return true;
      }
      if (f.opcode == ws::kClose) {
        closed_ = true;
        SendBytes(*sender_, CloseReply(f.payload));
        End("client closed");
        return true;
      }
      if (f.opcode == ws::kPing) pending_pong_ = std::move(f.payload);
    }
    // While media waits in the queue, pings are answered by one pong (RFC 6455 5.5.3 allows
    // answering only the latest): a ping flood must not grow the queue past its cap.
    if (pending_pong_ && sender_->Queued() == 0) {
      SendBytes(*sender_, ControlFrame(ws::kPong, *pending_pong_));
      pending_pong_.reset();
    }
    return false;
  }

  void End(const char* why) {
    gone_ = true;
    if (auto v = viewer_.lock()) v->Stop({log::Str("reason", why)});
  }

  std::shared_ptr<tcp::socket> sock_;
  std::weak_ptr<FLVViewer> viewer_;
  std::shared_ptr<TagSender> sender_;
  const bool websocket_;
  // Read and written on the socket's executor only, as the viewer's task that asks.
  bool gone_ = false;
  bool closed_ = false;
  std::vector<uint8_t> buf_;
  ws::ClientFrameParser parser_;
  std::optional<std::vector<uint8_t>> pending_pong_;
};

// Sends a track's decoder configuration as a tag and marks it sent for the reader, which then
// sends it again only when it changes.
void SendSequenceHeader(FLVViewer& viewer, uint8_t type, engine::track::AVRingReader& reader) {
  reader.ConfSeq = reader.Track->SequenceHeadSeq.load();
  auto head = reader.Track->GetSequenceHead();
  if (!head || head->empty()) return;
  engine::codec::FLVTag tag;
  tag.Build(type, 0, uint32_t(head->size()));
  const std::array<asio::const_buffer, 3> bufs{asio::buffer(tag.Header().data(), tag.Header().size()),
                                               asio::buffer(head->data(), head->size()),
                                               asio::buffer(tag.Trailer().data(), tag.Trailer().size())};
  viewer.SendMessage(bufs, TagKind::Header);
}

int StatusOf(const util::Error& err) { return err.Is(engine::ErrAuth) ? 403 : 404; }

asio::awaitable<void> ReplyError(tcp::socket& sock, Framing framing, unsigned version, const HeaderList& extra,
                                 const util::Error& err) {
  std::vector<uint8_t> out;
  if (framing == Framing::WebSocket) {
    out = CloseFrame(err.Is(engine::ErrAuth) ? 1008 : 1011, err.text());
  } else {
    std::string body = err.text() + "\n";
    std::string head = StatusLine(version, StatusOf(err)) + "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n" + ExtraHeaders(extra) + "\r\n" + body;
    out.assign(head.begin(), head.end());
  }
  co_await asio::async_write(sock, asio::buffer(out), kTuple);
}

// Over TLS the connection stays the server's: tags go through the response writer, copied.
class BufferedViewer : public engine::Subscriber {
 public:
  explicit BufferedViewer(http::ResponseWriter& w) : w_(w) {}
  asio::awaitable<util::Error> OnFLV(const engine::FLVFrame& f) override {
    for (auto& b : f.Buffers) w_.Write(std::string_view(static_cast<const char*>(b.data()), b.size()));
    co_return co_await w_.Flush();
  }

 private:
  http::ResponseWriter& w_;
};

asio::awaitable<void> ServeThroughWriter(engine::Plugin& plugin, ViewerSettings s, http::ResponseWriter& w,
                                         http::Request& r) {
  auto viewer = std::make_shared<BufferedViewer>(w);
  viewer->RemoteAddr = r.RemoteAddr;
  auto reg = r.Ctx.OnCancel([weak = std::weak_ptr<BufferedViewer>(viewer)] {
    if (auto v = weak.lock()) v->Stop({log::Str("reason", "connection closed")});
  });
  auto err = co_await engine::Subscribe(plugin, s.streamPath, viewer);
  if (err) {
    http::Error(w, err.text(), StatusOf(err));
    co_return;
  }
  auto player = viewer->Player();
  auto cfg = viewer->GetConfig();
  auto fh = FileHeader(player.Audio && cfg.SubAudio, player.Video && cfg.SubVideo);
  w.Header().Set("Content-Type", "video/x-flv");
  w.Write(std::string_view(reinterpret_cast<const char*>(fh.data()), fh.size()));
  auto ferr = co_await w.Flush();
  if (!ferr) co_await viewer->PlayBlock(engine::PlayMode::FLV);
  viewer->Stop();
}

// What a viewer gets before any frame: the reply head, the FLV header and both sequence headers.
// A plain function: what it builds would otherwise stay in the viewer's coroutine frame while it
// plays.
void SendHead(FLVViewer& viewer, TagSender& sender, Framing framing, unsigned version, const HeaderList& extra) {
  const auto player = viewer.Player();
  const auto cfg = viewer.GetConfig();
  const bool video = player.Video && cfg.SubVideo;
  const bool audio = player.Audio && cfg.SubAudio;
  sender.SetHasVideo(video);
  if (framing != Framing::WebSocket) {
    std::string head = StatusLine(version, 200) + "Content-Type: video/x-flv\r\n" +
                       (framing == Framing::Chunked ? "Transfer-Encoding: chunked\r\n" : "") +
                       "Cache-Control: no-cache\r\nConnection: close\r\n" + ExtraHeaders(extra) + "\r\n";
    SendBytes(sender, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
  }
  auto fh = FileHeader(audio, video);
  const asio::const_buffer fb(fh.data(), fh.size());
  viewer.SendMessage(std::span<const asio::const_buffer>(&fb, 1), TagKind::Header);
  // Both sequence headers before any frame: players set up both decoders from the start.
  if (video) SendSequenceHeader(viewer, 9, *player.VideoReader);
  if (audio) SendSequenceHeader(viewer, 8, *player.AudioReader);
}

// What a plain connection's viewer takes of its request once the HTTP session has ended. It is
// released once the viewer plays: the viewer's coroutine frame then holds only what it plays with.
struct HandOver {
  HandOver(ViewerSettings s, tcp::socket sock) : settings(std::move(s)), socket(std::move(sock)) {}
  ViewerSettings settings;
  tcp::socket socket;
  unsigned version = 11;
  bool websocket = false;
  std::optional<bhttp::request<bhttp::string_body>> upgrade;  // the WebSocket handshake's request
  HeaderList extra;                                           // reply headers set before the hand-over
  std::string remote;
  util::Context ctx = util::Context::Background();  // ends when the server stops
};

// Answers the WebSocket handshake: false when it failed (the socket is closed then).
asio::awaitable<bool> AcceptUpgrade(tcp::socket& sock, HandOver& h) {
  websocket::stream<tcp::socket&> ws(sock);
  ws.set_option(websocket::stream_base::decorator([extra = h.extra](websocket::response_type& res) {
    for (auto& [k, v] : extra) res.set(k, v);
  }));
  auto [ec] = co_await ws.async_accept(*h.upgrade, kTuple);
  h.upgrade.reset();
  if (ec) {
    error_code ignored;
    sock.close(ignored);
  }
  co_return !ec;
}

// The rest of a plain connection's viewer, on the socket's executor (a loop's).
asio::awaitable<void> ServeHijacked(engine::Plugin& plugin, std::unique_ptr<HandOver> h);
}  // namespace session_detail
using namespace session_detail;

asio::awaitable<void> ServeViewer(engine::Plugin& plugin, ViewerSettings s, http::ResponseWriter& w, http::Request& r) {
  bool wantWS = WantsWebSocket(r);
  if (!r.native || !r.native->plain || !r.native->request) {
    if (wantWS) {
      http::Error(w, "WebSocket-FLV needs a plain connection", 501);
      co_return;
    }
    co_await ServeThroughWriter(plugin, std::move(s), w, r);
    co_return;
  }
  auto& native = *r.native;
  native.hijacked = true;
  native.plain->expires_never();
  tcp::socket raw = native.plain->release_socket();
  // A viewer sends per frame, as a camera reads per packet: it moves to one of the runtime's
  // loops, where every viewer of a frame is woken by one job of the writer, not one each.
  const auto ex = util::ConnExecutor(raw.get_executor());
  error_code ec;
  const auto protocol = raw.local_endpoint(ec).protocol();
  tcp::socket moved(ex);
  if (!ec) {
    const auto fd = raw.release(ec);
    if (!ec) moved.assign(protocol, fd, ec);
    if (ec && fd >= 0) ::close(fd);
  }
  if (ec) co_return;  // the client left already
  auto h = std::make_unique<HandOver>(std::move(s), std::move(moved));
  h->version = native.request->version();
  h->websocket = wantWS;
  if (wantWS) h->upgrade = std::move(*native.request);
  h->extra = w.Header().All();
  h->remote = r.RemoteAddr;
  h->ctx = native.connection;
  auto task = ServeHijacked(plugin, std::move(h));
  if (native.detach) {
    // The HTTP session and this handler end now; a viewer keeps only what it plays with.
    (*native.detach)(ex, std::move(task));
    co_return;
  }
  co_await asio::co_spawn(ex, std::move(task), asio::use_awaitable);
}

asio::awaitable<void> session_detail::ServeHijacked(engine::Plugin& plugin, std::unique_ptr<HandOver> h) {
  auto sock = std::make_shared<tcp::socket>(std::move(h->socket));
  const Framing framing = h->websocket ? Framing::WebSocket : h->version >= 11 ? Framing::Chunked : Framing::Raw;
  if (h->websocket && !co_await AcceptUpgrade(*sock, *h)) co_return;

  engine::util::TaskGroup tasks;
  if (h->settings.sendBuffer > 0) {
    error_code ignored;
    sock->set_option(asio::socket_base::send_buffer_size(h->settings.sendBuffer), ignored);
  }
  const ViewerSettings& s = h->settings;
  auto sender = std::make_shared<TagSender>(sock, SenderOptions{s.maxQueue, s.dropAfter, true}, tasks);
  auto viewer = std::make_shared<FLVViewer>(sender, framing);
  viewer->RemoteAddr = std::move(h->remote);
  // No closer for the IO: a stop ends the playback, and this task closes the socket after it.
  std::weak_ptr<FLVViewer> weak = viewer;
  sender->OnFail([weak](util::Error e) {
    if (auto v = weak.lock()) v->Stop({log::Err(e)});
  });
  const auto watch = std::make_shared<ClientWatch>(sock, weak, framing == Framing::WebSocket, sender);
  watch->Start();
  auto reg = h->ctx.OnCancel([weak] {
    if (auto v = weak.lock()) v->Stop({log::Str("reason", "server stop")});
  });

  auto err = co_await engine::Subscribe(plugin, s.streamPath, viewer);
  if (err) {
    if (!watch->Gone()) co_await ReplyError(*sock, framing, h->version, h->extra, err);
  } else {
    SendHead(*viewer, *sender, framing, h->version, h->extra);
    h.reset();
    co_await viewer->PlayBlock(engine::PlayMode::FLV);
    // A stream that ended leaves a well-formed reply behind when the socket can take it now.
    (void)sender->Uncork();
    if (!sender->Failed() && sender->Queued() == 0) {
      if (framing == Framing::Chunked) {
        SendBytes(*sender, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("0\r\n\r\n"), 5));
      } else if (framing == Framing::WebSocket && !watch->Closed()) {
        SendBytes(*sender, CloseFrame(1000, ""));
      }
    }
  }
  viewer->Stop({log::Str("reason", "end")});
  reg.Reset();
  error_code ignored;
  sock->shutdown(tcp::socket::shutdown_both, ignored);
  sock->close(ignored);
  co_await tasks.Wait();
}

}  // namespace plugins::flv
