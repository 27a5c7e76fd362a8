#include "plugins/rtsp/client.h"

#include "engine/codec/codec.h"
#include "engine/engine_state.h"
#include "engine/plugin_ops.h"
#include "engine/track/audio.h"
#include "engine/track/video.h"
#include "plugins/rtsp/client_conn.h"
#include "plugins/rtsp/player.h"
#include "plugins/rtsp/rtsp_config.h"
#include "plugins/rtsp/track_sdp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace plugins::rtsp {

namespace log = engine::log;
namespace codec = engine::codec;

namespace client_detail {

// No media from a playing server for this long ends the attempt (the loop may retry).
constexpr auto kIdle = std::chrono::seconds(20);

template <class T>
asio::awaitable<T> OnStrand(asio::strand<asio::any_io_executor>& strand, asio::awaitable<T> a) {
  co_return co_await asio::co_spawn(strand, std::move(a), asio::use_awaitable);
}

// A medium's URL: its control attribute against the base (RFC 2326 C.1.1).
std::string ControlURL(const std::string& base, const std::string& control) {
  if (control.empty() || control == "*") return base;
  if (control.size() > 7 && IEquals(control.substr(0, 7), "rtsp://")) return control;
  return base.ends_with("/") ? base + control : base + "/" + control;
}

// The channels a SETUP answer gave, or the ones we asked for.
std::pair<uint8_t, uint8_t> Channels(const Message& answer, int asked) {
  auto t = ParseTransport(answer.Header("Transport"));
  if (t && t->interleaved) return {uint8_t(t->interleaved->first), uint8_t(t->interleaved->second)};
  return {uint8_t(asked), uint8_t(asked + 1)};
}

// One header for a request (built outside the co_await: GCC 12 cannot take a braced list of
// string literals into a coroutine's parameters).
Headers Header(std::string name, std::string value) { return {{std::move(name), std::move(value)}}; }

std::string Interleaved(int ch) {
  return "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(ch) + "-" + std::to_string(ch + 1);
}

// The engine codec of a described medium, 0 for none.
uint8_t CodecOf(const SDPMedia& m) {
  if (m.kind == "video") {
    if (m.encoding == "H264") return codec::CodecID_H264;
    if (m.encoding == "H265" || m.encoding == "HEVC") return codec::CodecID_H265;
    return 0;
  }
  if (m.encoding == "MPEG4-GENERIC") return codec::CodecID_AAC;
  if (m.encoding == "PCMA") return codec::CodecID_PCMA;
  if (m.encoding == "PCMU") return codec::CodecID_PCMU;
  if (m.encoding == "OPUS") return codec::CodecID_OPUS;
  return 0;
}

// The publisher's track for a medium: the one it already has when a reconnect brings the same
// codec back (viewers keep reading it), else a new one.
std::shared_ptr<engine::track::Media> TrackFor(engine::Publisher& pub, const SDPMedia& m) {
  uint8_t id = CodecOf(m);
  if (id == 0) return nullptr;
  if (m.kind == "video" && pub.VideoTrack && pub.VideoTrack->CodecID == id) return pub.VideoTrack;
  if (m.kind == "audio" && pub.AudioTrack && pub.AudioTrack->CodecID == id) return pub.AudioTrack;
  return TrackOf(pub, m);
}

asio::awaitable<util::Error> Open(ClientConn& c, const URL& u, const Credentials& who, const std::string& url) {
  if (auto err = co_await c.Dial(u, who)) co_return err;
  // Some servers refuse OPTIONS; only the connection failing matters here.
  auto opt = co_await c.Request("OPTIONS", url);
  if (!opt) co_return opt.error();
  co_return util::Error();
}

Credentials CredentialsOf(const URL& u, const Credentials& given) {
  if (!u.user.empty() || !u.password.empty()) return {u.user, u.password};
  return given;
}

}  // namespace client_detail
using namespace client_detail;

// ---- pull ------------------------------------------------------------------------------------

struct RTSPPuller::State {
  explicit State(asio::any_io_executor ex) : conn(std::make_shared<ClientConn>(ex)) {}
  std::shared_ptr<ClientConn> conn;
  util::TaskGroup tasks;  // readers of media over UDP
  std::string url;   // without credentials
  std::string base;  // what control URLs are relative to
  SDP sdp;
};

namespace client_detail {

asio::awaitable<util::Error> Describe(std::shared_ptr<RTSPPuller::State> st, std::string remote, Credentials given) {
  auto u = ParseURL(remote);
  if (!u) co_return u.error();
  st->url = StripCredentials(remote);
  if (auto err = co_await Open(*st->conn, *u, CredentialsOf(*u, given), st->url)) co_return err;
  auto d = co_await st->conn->Request("DESCRIBE", st->url, Header("Accept", "application/sdp"));
  if (!d) co_return d.error();
  if (d->status != 200) co_return AnswerError("DESCRIBE", *d);
  auto sdp = ParseSDP(d->body);
  if (!sdp) co_return util::Error("rtsp: DESCRIBE of " + st->url + ": " + sdp.error().text());
  st->sdp = std::move(*sdp);
  if (std::none_of(st->sdp.media.begin(), st->sdp.media.end(), [](auto& m) { return CodecOf(m) != 0; })) {
    co_return util::Error("rtsp: " + st->url + " has no track the engine can carry");
  }
  std::string base(d->Header("Content-Base"));
  if (base.empty()) base = std::string(d->Header("Content-Location"));
  if (base.empty()) base = st->url;
  st->base = ControlURL(base, st->sdp.control == "*" ? "" : st->sdp.control);
  st->conn->teardownURL = st->url;
  co_return util::Error();
}

// One chosen medium: its track and channels, or its UDP ports when the server refused to
// interleave it.
struct PullMedium {
  std::shared_ptr<engine::track::Media> track;
  uint8_t rtp = 0, rtcp = 0;
  std::shared_ptr<udp::socket> rtpSock, rtcpSock;
};

// Our RTP and RTCP ports for one medium: an even port and the next (RFC 3550 11).
util::Error OpenPortPair(PullMedium& m, const asio::any_io_executor& ex, const asio::ip::address& local) {
  for (int attempt = 0; attempt < 32; ++attempt) {
    auto rtp = std::make_shared<udp::socket>(ex);
    auto rtcp = std::make_shared<udp::socket>(ex);
    util::error_code ec;
    rtp->open(local.is_v6() ? udp::v6() : udp::v4(), ec);
    if (!ec) rtp->bind(udp::endpoint(local, 0), ec);
    if (ec) return util::Error("rtsp: no UDP port for RTP: " + ec.message());
    uint16_t port = rtp->local_endpoint(ec).port();
    if (ec || port % 2 != 0 || port == 65535) continue;
    rtcp->open(local.is_v6() ? udp::v6() : udp::v4(), ec);
    if (!ec) rtcp->bind(udp::endpoint(local, uint16_t(port + 1)), ec);
    if (ec) continue;
    // Room for a key frame's burst of packets.
    rtp->set_option(asio::socket_base::receive_buffer_size(1 << 20), ec);
    m.rtpSock = std::move(rtp);
    m.rtcpSock = std::move(rtcp);
    return util::Error();
  }
  return util::Error("rtsp: no free pair of UDP ports");
}

// A medium's RTP over UDP into its track: only the server's datagrams count. Ends when the
// socket closes; the pull loop awaits it before its locals go.
asio::awaitable<void> ReceiveUDP(std::shared_ptr<udp::socket> s, asio::ip::address server,
                                 std::shared_ptr<engine::track::Media> t,
                                 std::chrono::steady_clock::time_point* last_media, uint64_t* packets) {
  std::vector<uint8_t> buf(64 * 1024);
  while (true) {
    udp::endpoint from;
    auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec || from.address() != server) continue;
    *last_media = std::chrono::steady_clock::now();
    ++*packets;
    WriteRTPPacket(*t, util::Buffer::CopyOf(std::span<const uint8_t>(buf.data(), n)));
  }
}

// SETUP of one medium: interleaved, or over UDP when the server refuses that (461).
asio::awaitable<util::Error> SetupMedium(ClientConn& c, const std::string& url, PullMedium& m, int ch) {
  auto s = co_await c.Request("SETUP", url, Header("Transport", Interleaved(ch)));
  if (!s) co_return s.error();
  if (s->status == 200) {
    std::tie(m.rtp, m.rtcp) = Channels(*s, ch);
    co_return util::Error();
  }
  if (s->status != 461) co_return AnswerError("SETUP", *s);
  util::error_code ec;
  auto local = c.sock->local_endpoint(ec).address();
  if (ec) co_return util::Error("rtsp: " + ec.message());
  if (auto err = OpenPortPair(m, c.strand, local)) co_return err;
  uint16_t port = m.rtpSock->local_endpoint(ec).port();
  auto u = co_await c.Request("SETUP", url,
                              Header("Transport", "RTP/AVP;unicast;client_port=" + std::to_string(port) + "-" +
                                                      std::to_string(port + 1)));
  if (!u) co_return u.error();
  if (u->status != 200) co_return AnswerError("SETUP", *u);
  co_return util::Error();
}

asio::awaitable<util::Error> PullLoop(std::shared_ptr<RTSPPuller::State> st, std::shared_ptr<RTSPPuller> self) {
  auto& c = *st->conn;
  std::vector<PullMedium> media;
  std::vector<const SDPMedia*> chosen;
  bool audio = false, video = false;
  for (auto& m : st->sdp.media) {
    bool is_video = m.kind == "video";
    if ((is_video && video) || (!is_video && audio)) continue;
    auto t = TrackFor(*self, m);
    if (!t) continue;
    (is_video ? video : audio) = true;
    media.push_back({t});
    chosen.push_back(&m);
  }
  if (media.empty()) co_return util::Error("rtsp: " + st->url + " has no track the engine can carry");
  self->SetPubKinds(audio, video);
  auto last_media = std::chrono::steady_clock::now();
  uint64_t packets = 0;
  util::Error why;
  for (size_t i = 0; i < media.size() && !why; ++i) {
    why = co_await SetupMedium(c, ControlURL(st->base, chosen[i]->control), media[i], int(2 * i));
  }
  util::error_code ec;
  auto server = c.sock->remote_endpoint(ec).address();
  for (auto& m : media) {
    if (m.rtpSock && !why) st->tasks.Spawn(c.strand, ReceiveUDP(m.rtpSock, server, m.track, &last_media, &packets), "rtsp pull udp");
  }
  c.OnFrame = [&](InterleavedFrame&& f) {
    for (auto& m : media) {
      if (m.rtp != f.channel) continue;
      last_media = std::chrono::steady_clock::now();
      ++packets;
      WriteRTPPacket(*m.track, std::move(f.payload));
      return;
    }
  };
  if (!why) {
    auto p = co_await c.Request("PLAY", st->url, Header("Range", "npt=0.000-"));
    if (!p) why = p.error();
    else if (p->status != 200) why = AnswerError("PLAY", *p);
  }
  // Keep-alives at half the session's time-out (RFC 2326 12.37).
  const auto every = std::max<std::chrono::steady_clock::duration>(c.sessionTimeout / 2, std::chrono::seconds(1));
  auto next_alive = std::chrono::steady_clock::now() + every;
  last_media = std::chrono::steady_clock::now();
  while (!why && !self->IsClosed()) {
    auto now = std::chrono::steady_clock::now();
    if (now - last_media > kIdle) {
      why = util::Error("rtsp: no media from " + st->url + " for 20s");
      break;
    }
    if (now >= next_alive) {
      next_alive = now + every;
      // The answer comes among the media and is dropped there.
      std::string bytes = c.Encoded(c.KeepAliveMethod(), st->url);
      asio::const_buffer b(bytes.data(), bytes.size());
      if (flv::WriteNow(c.sock->native_handle(), std::span<const asio::const_buffer>(&b, 1)) < 0) {
        why = util::Error("rtsp: keep-alive not sent");
        break;
      }
    }
    why = co_await c.ReadFor(std::min<std::chrono::steady_clock::duration>(next_alive - now, std::chrono::seconds(1)));
  }
  c.OnFrame = nullptr;
  for (auto& m : media) {
    if (!m.rtpSock) continue;
    m.rtpSock->close(ec);
    m.rtcpSock->close(ec);
  }
  co_await st->tasks.Wait();
  self->Logger.Debug("rtsp pull ends", {log::Uint("packets", packets), log::Str("reason", why ? why.text() : "stop")});
  co_return why;
}

}  // namespace client_detail

RTSPPuller::~RTSPPuller() = default;

asio::awaitable<util::Error> RTSPPuller::Connect() {
  st_ = std::make_shared<State>(co_await asio::this_coro::executor);
  SetIO(std::make_shared<ConnCloser>(st_->conn));
  auto err = co_await OnStrand(st_->conn->strand, Describe(st_, RemoteURL, who_));
  if (err) st_->conn->Close();
  co_return err;
}

asio::awaitable<util::Error> RTSPPuller::Pull() {
  auto st = st_;
  if (!st) co_return util::Error("rtsp: not connected");
  auto self = std::static_pointer_cast<RTSPPuller>(shared_from_this());
  auto err = co_await OnStrand(st->conn->strand, PullLoop(st, self));
  st->conn->Close();
  co_return err;
}

void RTSPPuller::Disconnect() {
  if (st_) st_->conn->Close();
}

// ---- push ------------------------------------------------------------------------------------

struct RTSPPusher::State {
  explicit State(asio::any_io_executor ex) : conn(std::make_shared<ClientConn>(ex)) {}
  std::shared_ptr<ClientConn> conn;
  std::string url;
  util::TaskGroup tasks;
  std::shared_ptr<flv::TagSender> sender;
  std::unique_ptr<RTPWriter> out;  // set while pushing
  RTPOut video, audio;
  bool h265 = false;
};

namespace client_detail {

// What ANNOUNCE offers of the pusher's tracks, with where each track's packets go.
std::vector<MediaOffer> Offers(RTSPPusher::State& st, RTSPPusher& self, std::vector<RTPOut*>& outs) {
  auto tracks = self.Player();
  auto cfg = self.GetConfig();
  std::vector<MediaOffer> offers;
  auto add = [&](const std::shared_ptr<engine::track::Media>& t, RTPOut& out) {
    if (!t) return;
    auto o = OfferOf(*t, "streamid=" + std::to_string(offers.size()));
    if (!o) return;
    out.payloadType = uint8_t(o->payloadType);
    offers.push_back(std::move(*o));
    outs.push_back(&out);
  };
  if (cfg.SubVideo && tracks.VideoReader) add(tracks.Video, st.video);
  if (cfg.SubAudio && tracks.AudioReader) add(tracks.Audio, st.audio);
  if (auto* v = dynamic_cast<engine::track::Video*>(tracks.Video.get())) st.h265 = v->CodecID == codec::CodecID_H265;
  return offers;
}

asio::awaitable<util::Error> Announce(std::shared_ptr<RTSPPusher::State> st, std::shared_ptr<RTSPPusher> self,
                                      std::string remote, Credentials given) {
  auto u = ParseURL(remote);
  if (!u) co_return u.error();
  st->url = StripCredentials(remote);
  auto& c = *st->conn;
  if (auto err = co_await Open(c, *u, CredentialsOf(*u, given), st->url)) co_return err;
  std::vector<RTPOut*> outs;
  auto offers = Offers(*st, *self, outs);
  if (offers.empty()) co_return util::Error("rtsp: " + self->StreamPath + " has no track RTSP can carry");
  util::error_code ec;
  auto local = c.sock->local_endpoint(ec).address().to_string();
  auto a = co_await c.Request("ANNOUNCE", st->url, Header("Content-Type", "application/sdp"),
                              BuildSDP(u->path, local, offers));
  if (!a) co_return a.error();
  if (a->status != 200) co_return AnswerError("ANNOUNCE", *a);
  for (size_t i = 0; i < offers.size(); ++i) {
    int ch = int(2 * i);
    auto s = co_await c.Request("SETUP", ControlURL(st->url, offers[i].control),
                                Header("Transport", Interleaved(ch) + ";mode=record"));
    if (!s) co_return s.error();
    if (s->status != 200) co_return AnswerError("SETUP", *s);
    outs[i]->set = true;
    outs[i]->channel = Channels(*s, ch).first;
  }
  auto r = co_await c.Request("RECORD", st->url, Header("Range", "npt=0.000-"));
  if (!r) co_return r.error();
  if (r->status != 200) co_return AnswerError("RECORD", *r);
  co_return util::Error();
}

// Reads what the server sends while we push (answers to keep-alives, RTCP) and keeps the
// session alive; the connection failing ends the playback.
asio::awaitable<void> PushSide(std::shared_ptr<RTSPPusher::State> st, std::weak_ptr<RTSPPusher> weak) {
  auto& c = *st->conn;
  const auto every = std::max<std::chrono::steady_clock::duration>(c.sessionTimeout / 2, std::chrono::seconds(1));
  auto next_alive = std::chrono::steady_clock::now() + every;
  while (c.sock->is_open()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= next_alive) {
      next_alive = now + every;
      std::string bytes = c.Encoded(c.KeepAliveMethod(), st->url);
      const asio::const_buffer b(bytes.data(), bytes.size());
      if (st->sender->Send(std::span<const asio::const_buffer>(&b, 1), flv::TagKind::Header)) break;
    }
    if (co_await c.ReadFor(std::min<std::chrono::steady_clock::duration>(next_alive - now, std::chrono::seconds(1)))) break;
  }
  if (auto p = weak.lock()) p->StopPlay();
}

asio::awaitable<util::Error> PushLoop(std::shared_ptr<RTSPPusher::State> st, std::shared_ptr<RTSPPusher> self) {
  auto& cfg = Config();
  flv::SenderOptions o;
  o.maxQueue = size_t(std::max(cfg.MaxQueue, 64 * 1024));
  o.dropAfter = cfg.DropTimeout;
  o.corkBytes = std::max<size_t>(o.maxQueue / 2, 256 * 1024);
  o.hasVideo = st->video.set;
  st->sender = std::make_shared<flv::TagSender>(st->conn->sock, o, st->tasks);
  st->out = std::make_unique<RTPWriter>(st->sender, nullptr);
  st->out->video = st->video;
  st->out->audio = st->audio;
  st->out->videoH265 = st->h265;
  st->sender->OnFail([weak = std::weak_ptr<RTSPPusher>(self)](util::Error) {
    if (auto p = weak.lock()) p->StopPlay();
  });
  st->tasks.Spawn(st->conn->strand, PushSide(st, self), "rtsp push read");
  co_await self->PlayBlock(engine::PlayMode::RTP);
  util::Error why = st->sender->Uncork();
  if (!why) why = st->sender->Failed();
  if (!why && st->conn->sock->is_open() && !st->conn->session.empty()) {
    std::string bye = st->conn->Encoded("TEARDOWN", st->url);
    const asio::const_buffer b(bye.data(), bye.size());
    (void)st->sender->Send(std::span<const asio::const_buffer>(&b, 1), flv::TagKind::Header);
  }
  st->conn->Close();
  co_await st->tasks.Wait();
  st->out.reset();
  co_return why;
}

}  // namespace client_detail

RTSPPusher::~RTSPPusher() = default;

asio::awaitable<util::Error> RTSPPusher::Connect() {
  st_ = std::make_shared<State>(co_await asio::this_coro::executor);
  auto self = std::static_pointer_cast<RTSPPusher>(shared_from_this());
  auto err = co_await OnStrand(st_->conn->strand, Announce(st_, self, RemoteURL, who_));
  if (err) st_->conn->Close();
  co_return err;
}

asio::awaitable<util::Error> RTSPPusher::Push() {
  auto st = st_;
  if (!st) co_return util::Error("rtsp: not connected");
  auto self = std::static_pointer_cast<RTSPPusher>(shared_from_this());
  co_return co_await OnStrand(st->conn->strand, PushLoop(st, self));
}

asio::awaitable<util::Error> RTSPPusher::OnVideoRTP(const engine::VideoRTP& p) {
  co_return st_ && st_->out ? st_->out->Send(p, true) : util::Error();
}

asio::awaitable<util::Error> RTSPPusher::OnAudioRTP(const engine::AudioRTP& p) {
  co_return st_ && st_->out ? st_->out->Send(p, false) : util::Error();
}

void RTSPPusher::Disconnect() {
  if (st_) st_->conn->Close();
}

// ---- starting --------------------------------------------------------------------------------

namespace {
// The URL to log and list, and the credentials it carried.
std::pair<std::string, Credentials> Split(const std::string& url) {
  Credentials who;
  if (auto u = ParseURL(url)) who = {u->user, u->password};
  return {StripCredentials(url), who};
}
}  // namespace

void StartRTSPPull(engine::Plugin& p, const std::string& path, const std::string& url) {
  auto [clean, who] = Split(url);
  auto puller = std::make_shared<RTSPPuller>();
  puller->SetCredentials(std::move(who));
  engine::Pull(p, path, clean, puller, 0, engine::state::Executor());
}

void StartRTSPPush(engine::Plugin& p, const std::string& path, const std::string& url) {
  auto [clean, who] = Split(url);
  auto pusher = std::make_shared<RTSPPusher>();
  pusher->SetCredentials(std::move(who));
  engine::Push(p, path, clean, pusher, false, engine::state::Executor());
}

}  // namespace plugins::rtsp
