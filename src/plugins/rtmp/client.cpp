// Pullers and pushers: an RTMP client connection to another server, one per attempt of the
// engine's pull or push loop. All socket work runs on the connection's strand.
#include "engine/util/resolve.h"
#include "plugins/rtmp/play.h"
#include "plugins/rtmp/rtmp_config.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>

namespace plugins::rtmp {

namespace log = engine::log;

namespace client_detail {
constexpr auto kConnectTimeout = std::chrono::seconds(10);

// One client connection.
struct Client {
  // The socket is built on the strand, so its completion handlers run there. strand has to stay
  // declared before sock, since members are initialised in declaration order.
  explicit Client(asio::any_io_executor ex) : strand(asio::make_strand(ex)), sock(std::make_shared<tcp::socket>(strand)) {}
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<tcp::socket> sock;
  util::TaskGroup tasks;
  std::unique_ptr<Conn> conn;
  uint32_t streamID = 0;
  std::deque<Message> early;  // media that came with the answers
  // Transaction ID of the last Call, raised before use: connect goes out as 1, and createStream as
  // 2 for a puller but 4 for a pusher, after releaseStream and FCPublish.
  double txn = 0;

  // Open ignores the returned error; a failed send still surfaces in Await, because Conn::Read
  // returns the sender's failure before it waits on the socket.
  util::Error Call(std::string_view name, std::vector<amf::Value> args, uint32_t sid = 0) {
    amf::Encoder e;
    e.Str(name).Num(++txn);
    for (auto& a : args) e.Add(a);
    return conn->SendCommand(sid, e.Bytes());
  }

  // Reads until the answer of transaction id (_result / _error), or an onStatus when status.
  asio::awaitable<util::Result<Command>> Await(double id, bool status) {
    while (true) {
      auto m = co_await conn->Read();
      if (!m) co_return m.error();
      if (m->type == kAudio || m->type == kVideo) {
        early.push_back(std::move(*m));
        // Media that arrives before the status shows that the stream has started, so an empty
        // onStatus is returned in place of the answer. The message itself is already queued in
        // early.
        if (status) {
          Command c;
          c.name = "onStatus";
          co_return c;
        }
        continue;
      }
      if (m->type != kCommandAMF0 && m->type != kCommandAMF3) continue;
      auto c = ParseCommand(*m);
      if (!c) co_return c.error();
      if (status && c->name == "onStatus") {
        // Arg(0) is the null that follows the transaction ID, so the info object with level and
        // code is Arg(1).
        const auto& info = c->Arg(1);
        if (info.GetStr("level") == "error") co_return util::Error(info.GetStr("code") + ": " + info.GetStr("description"));
        co_return *c;
      }
      // Answers to other IDs are skipped, so a refused releaseStream or FCPublish does not fail
      // the publish while createStream is awaited.
      if (!status && c->txn == id) {
        if (c->name == "_error") co_return util::Error("rtmp: " + c->Arg(1).GetStr("code", "call failed") + " " + c->Arg(1).GetStr("description"));
        if (c->name == "_result") co_return *c;
      }
    }
  }

  // Each step needs the one before it: conn stays null until dialling succeeds, which is what Pull
  // and Push test, and streamID comes from the createStream answer and has to be known before
  // publish or play, as both travel on that stream.
  asio::awaitable<util::Error> Open(const URL& u, const ConnOptions& o, bool publish) {
    if (auto err = co_await util::DialWithin(*sock, "rtmp", u.host, u.port, kConnectTimeout)) co_return err;
    conn = std::make_unique<Conn>(sock, o, tasks);
    if (auto err = co_await conn->ClientHandshake()) co_return err;
    // Goes out before connect, so connect and everything after it are cut at the configured size.
    conn->SendChunkSize();
    Call("connect", {amf::Value::Obj({{"app", amf::Value::Str(u.app)},
                                      {"type", amf::Value::Str("nonprivate")},
                                      {"flashVer", amf::Value::Str(publish ? "FMLE/3.0 (compatible; engine)" : "LNX 9,0,124,2")},
                                      {"tcUrl", amf::Value::Str(u.tcUrl)},
                                      {"fpad", amf::Value::Bool(false)},
                                      {"capabilities", amf::Value::Num(15)},
                                      {"audioCodecs", amf::Value::Num(4071)},
                                      {"videoCodecs", amf::Value::Num(252)},
                                      {"videoFunction", amf::Value::Num(1)},
                                      {"objectEncoding", amf::Value::Num(0)}})});
    if (auto c = co_await Await(txn, false); !c) co_return c.error();
    if (publish) {
      Call("releaseStream", {amf::Value::Nil(), amf::Value::Str(u.name)});
      Call("FCPublish", {amf::Value::Nil(), amf::Value::Str(u.name)});
    }
    Call("createStream", {amf::Value::Nil()});
    auto created = co_await Await(txn, false);
    if (!created) co_return created.error();
    streamID = uint32_t(created->Arg(1).num);
    if (publish) {
      Call("publish", {amf::Value::Nil(), amf::Value::Str(u.name), amf::Value::Str("live")}, streamID);
    } else {
      Call("play", {amf::Value::Nil(), amf::Value::Str(u.name), amf::Value::Num(-2000)}, streamID);
      // User control event 3 tells the server the client's buffer length for this stream, here
      // 3000 ms.
      conn->Send(kCSControl, kUserControl, 0, 0, UserControlBody(3, streamID, U32Body(3000)));
    }
    auto st = co_await Await(0, true);
    if (!st) co_return st.error();
    co_return util::Error();
  }

  // Posted to the strand, so it can be called from another executor. The lambda holds the socket
  // itself, which may therefore outlive the Client. Closing makes a pending read fail, and that
  // unwinds Pull.
  void Close() {
    asio::post(strand, [s = sock] {
      util::error_code ec;
      s->shutdown(tcp::socket::shutdown_both, ec);
      s->close(ec);
    });
  }
};

ConnOptions ClientOptions() {
  auto& c = Config();
  ConnOptions o;
  // Keeps the size within 128 to 16777215, so a configured 60 becomes 128. The queue limit
  // likewise never drops below 65536, and readTimeout keeps its 30 s default.
  o.chunkSize = uint32_t(std::clamp(c.ChunkSize, 128, 0xFFFFFF));
  o.sender.maxQueue = size_t(std::max(c.MaxQueue, 64 * 1024));
  o.sender.dropAfter = c.DropTimeout;
  return o;
}

// Runs a on the strand while the caller is suspended, then resumes the caller on its own executor,
// so code after the co_await is no longer on the strand.
template <class T>
asio::awaitable<T> OnStrand(asio::strand<asio::any_io_executor>& strand, asio::awaitable<T> a) {
  co_return co_await asio::co_spawn(strand, std::move(a), asio::use_awaitable);
}

asio::awaitable<util::Error> OpenClient(std::shared_ptr<Client> c, std::string url, bool publish) {
  auto u = ParseURL(url);
  if (!u) co_return u.error();
  auto err = co_await c->Open(*u, ClientOptions(), publish);
  // Closing the socket lets background tasks end, and Wait holds the error back until they have,
  // so none still runs when the caller gives up this Client.
  if (err) {
    c->Close();
    co_await c->tasks.Wait();
  }
  co_return err;
}
}  // namespace client_detail
using namespace client_detail;

struct RTMPPuller::State : Client {
  using Client::Client;
};
struct RTMPPusher::State : Client {
  using Client::Client;
};

RTMPPuller::~RTMPPuller() = default;

asio::awaitable<util::Error> RTMPPuller::Connect() {
  st_ = std::make_shared<State>(co_await asio::this_coro::executor);
  // Set before dialling, so the closer can already cut off a connection attempt in progress.
  SetIO(std::make_shared<SocketCloser>(st_->sock));
  co_return co_await OnStrand(st_->strand, OpenClient(st_, RemoteURL, false));
}

asio::awaitable<util::Error> RTMPPuller::Pull() {
  // The local copy keeps this connection alive even if a later Connect replaces st_ while the loop
  // runs.
  auto st = st_;
  if (!st || !st->conn) co_return util::Error("rtmp: not connected");
  auto self = std::static_pointer_cast<RTMPPuller>(shared_from_this());
  // State goes in as parameters because those are copied into the coroutine frame, whereas
  // captures would live only as long as the lambda object.
  co_return co_await OnStrand(st->strand, [](std::shared_ptr<State> st, std::shared_ptr<RTMPPuller> self)
                                              -> asio::awaitable<util::Error> {
    util::Error why;
    while (true) {
      Message m;
      // Media queued by Await is older than anything still unread, so it is drained first to keep
      // stream order.
      if (!st->early.empty()) {
        m = std::move(st->early.front());
        st->early.pop_front();
      } else {
        auto r = co_await st->conn->Read();
        if (!r) {
          why = r.error();
          break;
        }
        m = std::move(*r);
      }
      if ((m.type != kAudio && m.type != kVideo) || m.body.Len() == 0) continue;
      util::BLL b;
      b.Push(std::move(m.body));
      if (m.type == kVideo) self->WriteAVCCVideo(m.timestamp, std::move(b), &st->conn->Pool());
      else self->WriteAVCCAudio(m.timestamp, std::move(b), &st->conn->Pool());
    }
    // Reached only after a read error, including the one Disconnect causes by closing the socket;
    // why then carries that error to the caller.
    st->conn->Close();
    co_await st->tasks.Wait();
    co_return why;
  }(st, self));
}

void RTMPPuller::Disconnect() {
  if (st_) st_->Close();
}

RTMPPusher::~RTMPPusher() = default;

asio::awaitable<util::Error> RTMPPusher::Connect() {
  st_ = std::make_shared<State>(co_await asio::this_coro::executor);
  co_return co_await OnStrand(st_->strand, OpenClient(st_, RemoteURL, true));
}

// Needs a successful Connect, since st_ and its conn are used unchecked here.
asio::awaitable<util::Error> RTMPPusher::OnFLV(const engine::FLVFrame& f) {
  co_return SendTag(*st_->conn, st_->streamID, f.Buffers);
}

asio::awaitable<util::Error> RTMPPusher::Push() {
  auto st = st_;
  if (!st || !st->conn) co_return util::Error("rtmp: not connected");
  auto self = std::static_pointer_cast<RTMPPusher>(shared_from_this());
  co_return co_await OnStrand(st->strand, [](std::shared_ptr<State> st, std::shared_ptr<RTMPPusher> self)
                                              -> asio::awaitable<util::Error> {
    util::Error why;
    // The server's messages (acknowledgements, pings, a final status) are read on the side; its
    // leaving ends the playback.
    st->tasks.Spawn(st->strand, [](std::shared_ptr<State> st, std::weak_ptr<RTMPPusher> weak) -> asio::awaitable<void> {
      while (true) {
        auto m = co_await st->conn->Read();
        if (!m) {
          // A server may stay quiet during a push, so a read timeout just reads again. It is
          // recognised by the end of its text, as ErrTimeout is local to conn.cpp; rewording that
          // error would end the push at the first silent period.
          if (m.error().Is(util::ErrEOF) || !m.error().text().ends_with("timed out")) break;
        }
      }
      if (auto p = weak.lock()) p->StopPlay();
    }(st, self), "rtmp push read");
    // The callback holds the pusher weakly: the pusher owns the state, which owns conn and its
    // sender, so a strong pointer would close a cycle and none of them would be freed.
    st->conn->Sender().OnFail([weak = std::weak_ptr<RTMPPusher>(self)](util::Error) {
      if (auto p = weak.lock()) p->StopPlay();
    });
    // Has to precede PlayBlock, because a decoder needs the sequence headers before the first
    // frame.
    SendSequenceHeaders(*st->conn, st->streamID, *self);
    co_await self->PlayBlock(engine::PlayMode::FLV);
    (void)st->conn->Uncork();
    if (st->conn->Sender().Failed()) why = st->conn->Sender().Failed();
    // Closing comes before Wait: it fails the side task's pending read, and without that Wait
    // would last until the server left by itself.
    st->conn->Close();
    co_await st->tasks.Wait();
    co_return why;
  }(st, self));
}

void RTMPPusher::Disconnect() {
  if (st_) st_->Close();
}

}  // namespace plugins::rtmp
