/*
 * Serves one RTSP connection, either as a player of a stream or as its publisher. A single read
 * loop feeds the parser, which yields requests to answer and interleaved RTP to write into tracks.
 * DESCRIBE or ANNOUNCE fills the list of media, SETUP gives each its channels or UDP addresses,
 * and PLAY or RECORD follows. Answers and outgoing RTP share one sender, so they leave in order on
 * the socket. The connection's end stops the player or publisher, removes the UDP routes and waits
 * for the tasks.
 */
#include "plugins/rtsp/session.h"

#include "engine/codec/codec.h"
#include "engine/plugin_ops.h"
#include "engine/publisher.h"
#include "engine/stream_errors.h"
#include "engine/track/video.h"
#include "plugins/rtsp/message.h"
#include "plugins/rtsp/player.h"
#include "plugins/rtsp/track_sdp.h"
#include "plugins/rtsp/udp_ports.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/rand.h>

#include <atomic>

namespace plugins::rtsp {

namespace log = engine::log;
using tcp = asio::ip::tcp;

namespace session_detail {

// Errors come back as values beside the result instead of as exceptions, so the read loop can tell
// end of stream from failure.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kPublic = "OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER, SET_PARAMETER, ANNOUNCE, RECORD";

std::string NewSessionID() {
  uint8_t b[8];
  if (RAND_bytes(b, sizeof b) != 1) {
    static std::atomic<uint64_t> n{0x5a5a};
    uint64_t v = ++n;
    std::memcpy(b, &v, sizeof b);
  }
  // 8 bytes give an identifier of 16 hex digits.
  return Hex(b);
}

// Closes the connection from any task (a kick, the stream closing).
class SocketCloser : public engine::Closer {
 public:
  explicit SocketCloser(std::shared_ptr<tcp::socket> s) : s_(std::move(s)) {}
  void Close() override {
    // Posted to the socket's executor, so the socket is not touched from the calling thread. The
    // copied pointer keeps it alive until the post has run, even if the closer is gone.
    asio::post(s_->get_executor(), [s = s_] {
      util::error_code ec;
      s->shutdown(tcp::socket::shutdown_both, ec);
      s->close(ec);
    });
  }

 private:
  std::shared_ptr<tcp::socket> s_;
};

class RTSPPublisher : public engine::Publisher {};

// One medium of the session: a track offered to a player, or announced by a publisher.
struct Slot {
  // What a SETUP URL is matched against: the name we offered, or the publisher's own control
  // attribute.
  std::string control;
  bool video = false;
  uint8_t payloadType = 0;
  bool setup = false;
  std::optional<uint8_t> rtpChannel, rtcpChannel;
  std::optional<udp::endpoint> rtpAddr, rtcpAddr;
  std::shared_ptr<engine::track::Media> track;  // publishing: the track the medium's RTP goes into
};

// The state of one connection. At most one of player_ and pub_ is set, and together with playing_
// they decide which requests are valid; a request out of order gets 455 and changes nothing.
class Session {
 public:
  Session(RTSPConfig& cfg, engine::Plugin& p, std::shared_ptr<tcp::socket> sock, std::string remote)
      : cfg_(cfg),
        plugin_(p),
        sock_(std::move(sock)),
        remote_(std::move(remote)),
        ports_(cfg.Ports()),
        log_(p.Logger.With({log::Str("remote", remote_)})) {
    flv::SenderOptions o;
    o.maxQueue = size_t(std::max(cfg.MaxQueue, 64 * 1024));
    o.dropAfter = cfg.DropTimeout;
    // A video frame's packets are held until its last one: one write per frame.
    o.corkBytes = std::max<size_t>(o.maxQueue / 2, 256 * 1024);
    sender_ = std::make_shared<flv::TagSender>(sock_, o, tasks_);
    // A zero or negative timeout falls back to 60 s.
    timeout_ = cfg.Timeout.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(cfg.Timeout)
                                       : std::chrono::nanoseconds(std::chrono::seconds(60));
    util::error_code ec;
    // UDP addresses in Setup combine this address with the client's ports. If the peer has already
    // gone, the default address stays and nothing throws.
    peer_ = sock_->remote_endpoint(ec).address();
  }

  // Reads until the peer closes, an error occurs or the session times out, then cleans up in a
  // fixed order. It returns only when the session's tasks are finished.
  asio::awaitable<void> Run() {
    using namespace asio::experimental::awaitable_operators;
    std::vector<uint8_t> buf(64 * 1024);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    util::Error why;
    Touch();
    while (!why && !closing_) {
      // Wakes several times per timeout: 60 s gives a tick every 16 s, so a silent session ends at
      // the tick after 64 s.
      timer.expires_after(std::chrono::seconds(1) + timeout_ / 4);
      // Whichever finishes first cancels the other; index 1 means that the timer won and no data
      // came.
      auto r = co_await (sock_->async_read_some(asio::buffer(buf), kTuple) || timer.async_wait(kTuple));
      if (r.index() == 1) {
        if (Expired()) why = util::Error("rtsp: session timed out");
        continue;
      }
      auto [ec, n] = std::get<0>(r);
      // The peer closing is a normal end, so why stays empty and the reason is logged as "end".
      if (ec == asio::error::eof) break;
      if (ec) {
        why = util::Error(ec.message());
        break;
      }
      Touch();
      // Handle is a coroutine and cannot be awaited inside the parser's callback, so requests are
      // collected first. RTP frames are handled during Feed, and so ahead of any request that
      // arrived in the same read.
      std::vector<Message> requests;
      why = parser_.Feed(std::span<const uint8_t>(buf.data(), n),
                         [&](Message&& m) { requests.push_back(std::move(m)); },
                         [&](InterleavedFrame&& f) { OnFrame(std::move(f)); });
      for (auto& m : requests) {
        // A parse error also drops the requests that came before it in the same read.
        if (why) break;
        if (m.response) continue;  // answers to nothing we asked
        why = co_await Handle(m);
      }
      // The sender can fail while we only read, for example when a viewer stops taking data; this
      // ends the loop then.
      if (!why && sender_->Failed()) why = sender_->Failed();
    }
    log::Fields reason{log::Str("reason", why ? why.text() : "end")};
    log_.Debug("rtsp connection ends", reason);
    End(reason);
    (void)sender_->Uncork();
    util::error_code ec;
    sock_->shutdown(tcp::socket::shutdown_both, ec);
    sock_->close(ec);
    // Last, after the player is stopped and the socket closed, so that the tasks have a reason to
    // end. They must be done before the Session and its members go.
    co_await tasks_.Wait();
  }

 private:
  void Touch() { last_activity_->store(std::chrono::steady_clock::now().time_since_epoch().count()); }
  bool Expired() const {
    // A player over the connection is alive while the connection is: its sender drops it when
    // it stops reading.
    if (playing_ && !udp_) return false;
    auto last = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_activity_->load()));
    // Reached by publishers, by players over UDP and by connections that are not playing yet.
    return std::chrono::steady_clock::now() - last > timeout_;
  }

  // May run twice, on TEARDOWN and again when the connection ends; the second time there are no
  // slots, player or publisher left to act on.
  void End(const log::Fields& reason) {
    if (ports_) {
      // Must precede slots_.clear(), since the slots hold the addresses needed to remove the
      // routes. A route left behind would keep its handler, and with it the track.
      for (auto& s : slots_) {
        if (s.rtpAddr) ports_->Unroute(false, *s.rtpAddr);
        if (s.rtcpAddr) ports_->Unroute(true, *s.rtcpAddr);
      }
    }
    if (player_) player_->Stop(reason);
    if (pub_) pub_->Stop(reason);
    player_.reset();
    pub_.reset();
    slots_.clear();
    playing_ = false;
    udp_ = false;
  }

  util::Error Reply(const Message& req, int status, std::string_view reason,
                    std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
    Message res;
    res.response = true;
    res.status = status;
    res.reason = std::string(reason);
    // Repeats the request's number so the client can match the answer; "0" stands in when the
    // request had none.
    res.headers.emplace_back("CSeq", std::string(req.CSeq().empty() ? "0" : req.CSeq()));
    // Sent only on success and once an identifier exists, for example "<id>;timeout=60".
    if (!id_.empty() && status < 300) res.headers.emplace_back("Session", id_ + ";timeout=" + std::to_string(TimeoutSeconds()));
    res.headers.emplace_back("Server", "camera-driver media server");
    for (auto& h : headers) res.headers.push_back(std::move(h));
    res.body = std::move(body);
    auto bytes = Encode(res);
    const asio::const_buffer b(bytes.data(), bytes.size());
    return sender_->Send(std::span<const asio::const_buffer>(&b, 1), flv::TagKind::Header);
  }

  long TimeoutSeconds() const { return long(std::chrono::duration_cast<std::chrono::seconds>(timeout_).count()); }

  asio::awaitable<util::Error> Handle(const Message& req) {
    if (req.CSeq().empty()) co_return Reply(req, 400, "Bad Request");
    // A request of another session on this connection is refused (RFC 2326 12.37).
    if (req.Has("Session") && !id_.empty()) {
      std::string_view s = req.Header("Session");
      // Clients may send back parameters with the identifier; "1a2b;timeout=60" is compared as
      // "1a2b".
      s = Trim(s.substr(0, s.find(';')));
      if (s != id_) co_return Reply(req, 454, "Session Not Found");
    }
    const std::string& m = req.method;
    if (m == "OPTIONS") co_return Reply(req, 200, "OK", {{"Public", kPublic}});
    // Used as keep-alives. Run has already noted the activity, so nothing remains but to answer;
    // any body is ignored.
    if (m == "GET_PARAMETER" || m == "SET_PARAMETER") co_return Reply(req, 200, "OK");
    if (m == "DESCRIBE") co_return co_await Describe(req);
    if (m == "ANNOUNCE") co_return co_await Announce(req);
    if (m == "SETUP") co_return Setup(req);
    if (m == "PLAY") co_return Play(req);
    if (m == "RECORD") co_return Record(req);
    if (m == "TEARDOWN") {
      End({log::Str("reason", "teardown")});
      // Answered before id_ is cleared, so that the reply still names the session it ends.
      auto err = Reply(req, 200, "OK");
      id_.clear();
      co_return err;
    }
    co_return Reply(req, 501, "Not Implemented", {{"Public", kPublic}});
  }

  // The answer to a refused subscribe or publish.
  util::Error Refuse(const Message& req, const util::Error& err) {
    if (err.Is(engine::ErrAuth)) return Reply(req, 401, "Unauthorized");
    if (err.Is(engine::ErrBadStreamName)) return Reply(req, 400, "Bad Request");
    if (err.Is(engine::ErrDuplicatePublish)) return Reply(req, 406, "Not Acceptable");
    return Reply(req, 404, "Not Found");
  }

  // Subscribes right away, because the tracks are needed to write the description. player_ is
  // assigned only when all has succeeded, so after a refusal the client can try again.
  asio::awaitable<util::Error> Describe(const Message& req) {
    if (player_ || pub_) co_return Reply(req, 455, "Method Not Valid in This State");
    auto u = ParseURL(req.uri);
    if (!u || u->path.empty()) co_return Reply(req, 400, "Bad Request");
    auto player = std::make_shared<RTSPPlayer>(sender_, ports_);
    player->RemoteAddr = remote_;
    auto err = co_await engine::Subscribe(plugin_, u->StreamPath(), player);
    if (err) {
      log_.Warn("play refused", {log::Str("streamPath", u->path), log::Err(err)});
      co_return Refuse(req, err);
    }
    player->SetIO(std::make_shared<SocketCloser>(sock_));
    auto tracks = player->Player();
    auto cfg = player->GetConfig();
    std::vector<MediaOffer> offers;
    slots_.clear();
    auto add = [&](const std::shared_ptr<engine::track::Media>& t, bool video) {
      if (!t) return;
      // Numbered by slots accepted so far, so the name always equals the slot's index even if the
      // video was left out.
      auto o = OfferOf(*t, "streamid=" + std::to_string(slots_.size()));
      if (!o) return;
      Slot s;
      s.control = o->control;
      s.video = video;
      s.payloadType = uint8_t(o->payloadType);
      slots_.push_back(std::move(s));
      offers.push_back(std::move(*o));
    };
    if (cfg.SubVideo && tracks.VideoReader) add(tracks.Video, true);
    if (cfg.SubAudio && tracks.AudioReader) add(tracks.Audio, false);
    if (offers.empty()) {
      // The subscription already stands at this point and has to be ended explicitly.
      player->Stop({log::Str("reason", "no track RTSP can carry")});
      slots_.clear();
      co_return Reply(req, 415, "Unsupported Media Type");
    }
    if (auto* v = dynamic_cast<engine::track::Video*>(tracks.Video.get())) {
      player->out.videoH265 = v->CodecID == engine::codec::CodecID_H265;
    }
    player_ = player;
    util::error_code ec;
    auto local = sock_->local_endpoint(ec).address().to_string();
    std::string base = req.uri;
    if (!base.ends_with("/")) base += "/";
    co_return Reply(req, 200, "OK", {{"Content-Type", "application/sdp"}, {"Content-Base", base}},
                    BuildSDP(u->path, local, offers));
  }

  // Publishes first and then creates a track for each usable medium. As in Describe, pub_ is set
  // only at the end, and a publisher left without tracks is stopped.
  asio::awaitable<util::Error> Announce(const Message& req) {
    if (player_ || pub_) co_return Reply(req, 455, "Method Not Valid in This State");
    auto u = ParseURL(req.uri);
    if (!u || u->path.empty()) co_return Reply(req, 400, "Bad Request");
    auto sdp = ParseSDP(req.body);
    if (!sdp) co_return Reply(req, 400, "Bad Request");
    auto pub = std::make_shared<RTSPPublisher>();
    pub->RemoteAddr = remote_;
    auto err = co_await engine::Publish(plugin_, u->StreamPath(), pub);
    if (err) {
      log_.Warn("publish refused", {log::Str("streamPath", u->path), log::Err(err)});
      co_return Refuse(req, err);
    }
    pub->SetIO(std::make_shared<SocketCloser>(sock_));
    slots_.clear();
    bool audio = false, video = false;
    for (size_t i = 0; i < sdp->media.size(); ++i) {
      const auto& m = sdp->media[i];
      bool is_video = m.kind == "video";
      // One track of each kind: the first the engine can carry.
      if ((is_video && video) || (!is_video && audio)) continue;
      auto t = TrackOf(*pub, m);
      if (!t) continue;
      (is_video ? video : audio) = true;
      Slot s;
      // The number is the position in the description, not among the slots: if medium 0 was
      // skipped, medium 1 is still "streamid=1".
      s.control = m.control.empty() ? "streamid=" + std::to_string(i) : m.control;
      s.video = is_video;
      s.payloadType = uint8_t(m.payloadType);
      s.track = t;
      slots_.push_back(std::move(s));
    }
    if (slots_.empty()) {
      pub->Stop({log::Str("reason", "no track the engine can carry")});
      co_return Reply(req, 415, "Unsupported Media Type");
    }
    pub->SetPubKinds(audio, video);
    pub_ = pub;
    id_ = NewSessionID();
    co_return Reply(req, 200, "OK");
  }

  // The medium a SETUP URL names: its control at the end of the URL.
  Slot* SlotOf(std::string_view uri) {
    // Cuts a query that ends the URL, as in "a/streamid=0?k=v". If a '/' follows the '?', as in
    // "a?k=v/streamid=0", the control comes after the query and must stay.
    if (auto q = uri.find('?'); q != std::string_view::npos && uri.find('/', q) == std::string_view::npos) {
      uri = uri.substr(0, q);
    }
    for (auto& s : slots_) {
      // Equality covers a control that is itself a full URL. The slash before the name keeps a
      // control from matching the tail of a longer one.
      if (uri == s.control || uri.ends_with("/" + s.control)) return &s;
    }
    // A client that sets up the aggregate URL of a one-track stream.
    return slots_.size() == 1 ? &slots_[0] : nullptr;
  }

  // Sets up one medium, after DESCRIBE or ANNOUNCE and before PLAY. It may be repeated for the
  // same medium, and the newer transport then replaces the older values of its kind.
  util::Error Setup(const Message& req) {
    if ((!player_ && !pub_) || playing_) return Reply(req, 455, "Method Not Valid in This State");
    Slot* s = SlotOf(req.uri);
    if (!s) return Reply(req, 404, "Not Found");
    auto t = ParseTransport(req.Header("Transport"));
    if (!t || !t->unicast) return Reply(req, 461, "Unsupported Transport");
    std::string transport;
    if (t->tcp) {
      // Without channels from the client, the slot's index decides: the second slot gets 2 and 3.
      int rtp = t->interleaved ? t->interleaved->first : int(2 * (s - slots_.data()));
      int rtcp = t->interleaved ? t->interleaved->second : rtp + 1;
      // The channel is a single byte in the interleaved framing.
      if (rtp > 255 || rtcp > 255) return Reply(req, 461, "Unsupported Transport");
      for (auto& o : slots_) {
        // Both channels are always stored together, so testing rtpChannel is enough before reading
        // rtcpChannel.
        if (&o != s && o.rtpChannel && (*o.rtpChannel == rtp || *o.rtcpChannel == rtp)) {
          return Reply(req, 461, "Unsupported Transport");
        }
      }
      s->rtpChannel = uint8_t(rtp);
      s->rtcpChannel = uint8_t(rtcp);
      transport = "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(rtp) + "-" + std::to_string(rtcp);
    } else {
      // UDP needs the shared ports to be open and a usable client port.
      if (!ports_ || !t->client_port || t->client_port->first == 0) return Reply(req, 461, "Unsupported Transport");
      // On a repeated SETUP the old routes go first: the addresses are overwritten below, and End
      // could no longer find them.
      if (s->rtpAddr) {
        ports_->Unroute(false, *s->rtpAddr);
        ports_->Unroute(true, *s->rtcpAddr);
      }
      s->rtpAddr = udp::endpoint(peer_, uint16_t(t->client_port->first));
      s->rtcpAddr = udp::endpoint(peer_, uint16_t(t->client_port->second));
      // Receiver reports keep a player's session alive; a publisher's RTP comes in the same way.
      auto activity = last_activity_;
      // The first argument selects the RTCP socket (true) or the RTP socket (false). The handler
      // holds the shared timestamp and not this, so it does not depend on the Session still
      // existing.
      ports_->Route(true, *s->rtcpAddr, [activity](std::span<const uint8_t>) {
        activity->store(std::chrono::steady_clock::now().time_since_epoch().count());
      });
      if (pub_ && s->track) {
        // The handler keeps the track alive itself. The packet is copied because the span only
        // borrows the receiver's memory.
        ports_->Route(false, *s->rtpAddr, [activity, track = s->track](std::span<const uint8_t> packet) {
          activity->store(std::chrono::steady_clock::now().time_since_epoch().count());
          WriteRTPPacket(*track, util::Buffer::CopyOf(packet));
        });
      }
      // From now on Expired applies the timeout even while playing, since the TCP connection no
      // longer shows whether the viewer is still there.
      udp_ = true;
      transport = "RTP/AVP;unicast;client_port=" + std::to_string(t->client_port->first) + "-" +
                  std::to_string(t->client_port->second) + ";server_port=" + std::to_string(ports_->RTPPort()) + "-" +
                  std::to_string(ports_->RTCPPort());
    }
    if (pub_) transport += ";mode=record";
    s->setup = true;
    // A player gets its identifier at the first SETUP; a publisher already has one from ANNOUNCE.
    if (id_.empty()) id_ = NewSessionID();
    return Reply(req, 200, "OK", {{"Transport", transport}});
  }

  // Copies what SETUP agreed into the player's outputs, answers, and starts playback as a task so
  // that the read loop goes on serving requests.
  util::Error Play(const Message& req) {
    if (!player_) return Reply(req, 455, "Method Not Valid in This State");
    // A repeated PLAY is only confirmed; a second playback task must not start.
    if (playing_) return Reply(req, 200, "OK");
    bool any = false;
    for (auto& s : slots_) {
      // Media the client did not set up keep set at false in the player's output.
      if (!s.setup) continue;
      any = true;
      RTPOut& out = s.video ? player_->out.video : player_->out.audio;
      out.set = true;
      out.payloadType = s.payloadType;
      out.channel = s.rtpChannel;
      out.addr = s.rtpAddr;
    }
    if (!any) return Reply(req, 455, "Method Not Valid in This State");
    playing_ = true;
    // Without video there is no key frame to resume at after skipping.
    sender_->SetHasVideo(player_->out.video.set);
    // Handed to the sender before the task is spawned, so the answer goes ahead of the first RTP
    // packet.
    auto err = Reply(req, 200, "OK", {{"Range", "npt=0.000-"}});
    // Weak, because the player was built with this sender; a strong pointer in the sender's
    // callback would keep both alive for good.
    sender_->OnFail([weak = std::weak_ptr<RTSPPlayer>(player_)](util::Error e) {
      if (auto p = weak.lock()) p->Stop({log::Err(e)});
    });
    // The lambda captures nothing and takes its objects as parameters: these are kept in the
    // coroutine, while captures would die with the temporary lambda at the first suspension.
    tasks_.Spawn(sock_->get_executor(), [](std::shared_ptr<RTSPPlayer> p, std::shared_ptr<flv::TagSender> s,
                                           std::shared_ptr<tcp::socket> sock) -> asio::awaitable<void> {
      co_await p->PlayBlock(engine::PlayMode::RTP);
      (void)s->Uncork();
      // The viewer went (stopped, kicked, too slow): so does its connection.
      util::error_code ec;
      // Only the receiving side is shut, which makes Run's read return end of stream. Run then
      // does the full cleanup, and data still to be sent can go out first.
      sock->shutdown(tcp::socket::shutdown_receive, ec);
    }(player_, sender_, sock_), "rtsp play");
    return err;
  }

  util::Error Record(const Message& req) {
    // Starts nothing: packets of a medium are written to its track from its SETUP on. RECORD only
    // confirms that at least one medium is ready.
    if (!pub_ || std::none_of(slots_.begin(), slots_.end(), [](auto& s) { return s.setup; })) {
      return Reply(req, 455, "Method Not Valid in This State");
    }
    return Reply(req, 200, "OK");
  }

  void OnFrame(InterleavedFrame&& f) {
    if (!pub_) return;  // a player's receiver reports
    for (auto& s : slots_) {
      // Frames on other channels, RTCP among them, are dropped here.
      if (s.rtpChannel && *s.rtpChannel == f.channel && s.track) {
        WriteRTPPacket(*s.track, std::move(f.payload));
        return;
      }
    }
  }

  RTSPConfig& cfg_;
  engine::Plugin& plugin_;
  std::shared_ptr<tcp::socket> sock_;
  std::string remote_;
  // The session's own reference, so the ports outlast a reset of the shared one for as long as
  // this connection needs them.
  std::shared_ptr<UDPPorts> ports_;
  log::Logger log_;
  // Declared before sender_, which is given this group, so that it is destroyed after it.
  util::TaskGroup tasks_;
  std::shared_ptr<flv::TagSender> sender_;
  Parser parser_;
  std::chrono::nanoseconds timeout_{};
  asio::ip::address peer_;
  // In ticks of the steady clock. Shared because the UDP handlers keep a copy that may outlive the
  // session, and atomic because they may run on another thread.
  std::shared_ptr<std::atomic<int64_t>> last_activity_ = std::make_shared<std::atomic<int64_t>>(0);
  std::string id_;
  std::vector<Slot> slots_;
  std::shared_ptr<RTSPPlayer> player_;
  std::shared_ptr<RTSPPublisher> pub_;
  bool playing_ = false;
  bool udp_ = false;
  bool closing_ = false;
};

}  // namespace session_detail

asio::awaitable<void> ServeSession(RTSPConfig& cfg, engine::Plugin& p, std::shared_ptr<tcp::socket> sock,
                                   std::string remote) {
  // The session lives in this coroutine's frame and is destroyed as soon as Run returns.
  session_detail::Session s(cfg, p, std::move(sock), std::move(remote));
  co_await s.Run();
}

}  // namespace plugins::rtsp
