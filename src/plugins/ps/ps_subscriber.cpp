// The WebSocket PS endpoint: raw program stream out (map first, then the relayed payloads from
// the first one that starts a start code), talkback RTP in.
#include "plugins/ps/ps_subscriber.h"

#include "engine/http/native.h"
#include "engine/plugin_ops.h"
#include "engine/stream.h"
#include "engine/util/rtp_packet.h"
#include "plugins/ps/ps_config.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

namespace plugins::ps {

namespace util = engine::util;
namespace log = engine::log;
namespace http = engine::http;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using WS = websocket::stream<beast::tcp_stream&>;

// Takes the first PS track offered and passes every other event, other kinds of track included, to
// Subscriber. A later PS track does not replace the first; it only sets the event again.
void PSSubscriber::OnEvent(const engine::Event& e) {
  if (auto* t = e.As<engine::TrackEvent>()) {
    if (auto ps = std::dynamic_pointer_cast<PSTrack>(t->Track)) {
      {
        std::lock_guard lk(mu_);
        if (!track_) track_ = ps;
      }
      // Set after the track is stored, so a task woken by this event finds Track() non-null.
      TrackReady->Set();
      return;
    }
  }
  Subscriber::OnEvent(e);
}

std::shared_ptr<PSTrack> PSSubscriber::Track() const {
  std::lock_guard lk(mu_);
  return track_;
}

namespace {

// Entries waiting for the socket; a viewer that lets this many pile up is too slow.
constexpr size_t kSendQueue = 1024;
using Queue = asio::experimental::concurrent_channel<void(util::error_code, util::Buffer)>;

// A WebSocket stream allows one outstanding async_write, so entries leave one after another, each
// as its own message. The loop ends only with an error from the queue or the socket.
asio::awaitable<util::Error> SendLoop(WS& ws, Queue& q) {
  while (true) {
    auto [ec, b] = co_await q.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return util::Error(ec.message());
    auto [wec, n] = co_await ws.async_write(asio::buffer(b.data(), b.Len()), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return util::Error(wec.message());
  }
}

asio::awaitable<util::Error> WritePS(WS& ws, std::shared_ptr<PSSubscriber> sub) {
  using namespace asio::experimental::awaitable_operators;
  const bool ready = co_await sub->TrackReady->Wait();
  auto track = sub->Track();
  if (!ready || !track) co_return util::ErrCanceled;
  auto psm = track->GetPSM();
  // Awaited before SendLoop starts: this keeps the map ahead of the payloads and the two writes
  // from overlapping.
  auto [ec, n] = co_await ws.async_write(asio::buffer(psm), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return util::Error(ec.message());
  Queue q(co_await asio::this_coro::executor, kSendQueue);
  bool started = false;
  auto onData = [&](PSTrack::Frame& f) -> util::Error {
    const auto bytes = f.Data.Bytes();
    if (!started) {
      // Payloads that begin in the middle of a packet are skipped until one gives the client a
      // start code to lock on to: 00 00 01 BA starts the flow, 5A 13 00 does not. Later payloads
      // pass unchecked.
      if (bytes.size() < 3 || bytes[0] != 0 || bytes[1] != 0 || bytes[2] != 1) return {};
      started = true;
    }
    // try_send never waits: with the queue full it returns false, and the viewer gets an error
    // instead of holding playback back.
    if (!q.try_send(util::error_code(), f.Data)) return util::Error("ps viewer too slow");
    return {};
  };
  // Both sides return errors as values, so whichever finishes first, even with an error, wins the
  // || and cancels the other.
  auto both = track->Play(sub->Context(), onData) || SendLoop(ws, q);
  auto res = co_await std::move(both);
  co_return std::visit([](auto& e) { return e; }, res);
}

asio::awaitable<util::Error> ReadVoice(WS& ws, std::shared_ptr<PSSubscriber> sub) {
  std::shared_ptr<engine::track::RecycleData> voice;
  beast::flat_buffer buf;
  while (true) {
    buf.clear();
    auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return util::Error(ec.message());
    // Made with the first message, so a client that only watches adds no voice track.
    if (!voice) {
      auto stream = sub->GetStream();
      if (!stream) co_return engine::util::ErrCanceled;
      voice = std::make_shared<engine::track::RecycleData>("voice", true);
      voice->Attach(stream);
    }
    util::RTPPacket p;
    std::span<const uint8_t> msg(static_cast<const uint8_t*>(buf.data().data()), buf.size());
    // An undecodable message is dropped and reading goes on. The payload is copied because buf is
    // reused for the next message.
    if (!p.Unmarshal(msg)) voice->Push(util::Buffer::CopyOf(p.Payload));
  }
}

asio::awaitable<void> Serve(WS& ws, std::shared_ptr<PSSubscriber> sub) {
  using namespace asio::experimental::awaitable_operators;
  // The context must outlive the wait on it: a local, not a temporary.
  util::Context ctx = sub->Context();
  // Result index 0 is the writer, 1 the reader, 2 the context. The first to end cancels the
  // others, and || returns only once they have finished too, so neither loop is still using the
  // socket when it is closed below.
  auto all = WritePS(ws, sub) || ReadVoice(ws, sub) || ctx.Wait();
  auto res = co_await std::move(all);
  util::Error err;
  if (res.index() == 0) err = std::get<0>(res);
  if (res.index() == 1) err = std::get<1>(res);
  // When the context ends first, err is still empty and ErrCanceled becomes the reason.
  sub->Stop({log::Err(err ? err : util::ErrCanceled)});
  auto [ec] = co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

}  // namespace

asio::awaitable<void> PSConfig::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // The stream path keeps its query: /ps/live/cam1?k=v becomes live/cam1?k=v.
  std::string path = r.Path;
  if (path.rfind("/ps/", 0) == 0) path = path.substr(4);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (!r.RawQuery.empty()) path += "?" + r.RawQuery;
  if (!r.native || !r.native->plain || !r.native->request) {
    http::Error(w, "websocket upgrade needs a plain connection", 400);
    co_return;
  }
  r.native->hijacked = true;
  r.native->plain->expires_never();  // the WebSocket keeps its own time-outs
  WS ws(*r.native->plain);
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.binary(true);
  // The upgrade request has already been read and parsed, so the handshake takes it from there
  // instead of reading the socket.
  auto [ec] = co_await ws.async_accept(*r.native->request, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  auto sub = std::make_shared<PSSubscriber>();
  sub->ID = r.RemoteAddr;
  sub->RemoteAddr = r.RemoteAddr;
  util::Error err = co_await engine::Subscribe(*plugin, path, sub);
  if (err) {
    // The upgraded client cannot read an HTTP answer: the close frame carries the reason.
    auto [cec] = co_await ws.async_close(websocket::close_reason(websocket::close_code::policy_error, err.text()),
                                         asio::as_tuple(asio::use_awaitable));
    (void)cec;
    co_return;
  }
  // The reader and the writer of the socket take turns on one strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Awaited, not detached: ws lives in this frame and Serve holds it by reference.
  co_await asio::co_spawn(strand, Serve(ws, sub), asio::use_awaitable);
}

}  // namespace plugins::ps
