// RTSPPusher: ANNOUNCE of the subscriber's tracks, SETUP of each (interleaved, mode=record),
// RECORD, then the tracks' RTP form over the connection until the stream or the server ends.
#include "engine/codec/codec.h"
#include "engine/track/video.h"
#include "plugins/rtsp/client.h"
#include "plugins/rtsp/client_steps.h"
#include "plugins/rtsp/player.h"
#include "plugins/rtsp/rtsp_config.h"
#include "plugins/rtsp/track_sdp.h"

#include <boost/asio/this_coro.hpp>

namespace plugins::rtsp {

namespace codec = engine::codec;
using namespace client_detail;

// The state of one connection attempt. The coroutines hold it by shared pointer, so it survives a
// suspension even when the pusher has moved on to another State.
struct RTSPPusher::State {
  explicit State(asio::any_io_executor ex) : conn(std::make_shared<ClientConn>(ex)) {}
  std::shared_ptr<ClientConn> conn;
  std::string url;
  util::TaskGroup tasks;
  std::shared_ptr<flv::TagSender> sender;
  std::unique_ptr<RTPWriter> out;  // set while pushing
  // Filled in two steps by Announce (payload type from Offers, then set and channel after SETUP)
  // and copied into the writer by PushLoop, so a later change here does not reach the writer.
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
    // The number counts offers accepted so far, not tracks tried: if the video cannot be offered,
    // audio becomes streamid=0. Offers and outs grow together, so outs[i] belongs to offers[i].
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

// Runs the handshake strictly in order and returns an empty error once RECORD is accepted. Early
// returns leave the socket as it is, because Connect closes it on any error.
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
  // With an error code a failed lookup does not throw; the address is then the default 0.0.0.0.
  auto local = c.sock->local_endpoint(ec).address().to_string();
  auto a = co_await c.Request("ANNOUNCE", st->url, Header("Content-Type", "application/sdp"),
                              BuildSDP(u->path, local, offers));
  if (!a) co_return a.error();
  if (a->status != 200) co_return AnswerError("ANNOUNCE", *a);
  for (size_t i = 0; i < offers.size(); ++i) {
    // Media ask for even channels, 0 for the first and 2 for the second, which leaves the odd
    // number after each for RTCP. The channel kept below is the one read from the server's answer.
    int ch = int(2 * i);
    auto s = co_await c.Request("SETUP", ControlURL(st->url, offers[i].control),
                                Header("Transport", Interleaved(ch) + ";mode=record"));
    if (!s) co_return s.error();
    if (s->status != 200) co_return AnswerError("SETUP", *s);
    // Marked only after a 200, since PushLoop derives from this flag whether the sender has video.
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
  // Half the session timeout leaves room for a late round: 60 s gives a keep-alive every 30 s. The
  // floor of 1 s stops a tiny or zero timeout from turning the loop into a flood.
  const auto every = std::max<std::chrono::steady_clock::duration>(c.sessionTimeout / 2, std::chrono::seconds(1));
  auto next_alive = std::chrono::steady_clock::now() + every;
  while (c.sock->is_open()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= next_alive) {
      // Counted from now rather than from the missed deadline, so a delayed loop sends one
      // keep-alive and not a burst.
      next_alive = now + every;
      std::string bytes = c.Encoded(c.KeepAliveMethod(), st->url);
      const asio::const_buffer b(bytes.data(), bytes.size());
      // Goes through the sender that also carries the RTP, so there is no second writer on the
      // socket to cut into an interleaved packet.
      if (st->sender->Send(std::span<const asio::const_buffer>(&b, 1), flv::TagKind::Header)) break;
    }
    // The wait is always above zero, because next_alive was either still ahead or has just been
    // moved on. At 0.4 s before the deadline it waits 0.4 s, otherwise at most 1 s.
    if (co_await c.ReadFor(std::min<std::chrono::steady_clock::duration>(next_alive - now, std::chrono::seconds(1)))) break;
  }
  if (auto p = weak.lock()) p->StopPlay();
}

asio::awaitable<util::Error> PushLoop(std::shared_ptr<RTSPPusher::State> st, std::shared_ptr<RTSPPusher> self) {
  auto& cfg = Config();
  flv::SenderOptions o;
  // The maximum is taken while the value is still signed; a negative setting would otherwise
  // become a huge size_t. The default 2097152 gives a corkBytes of 1048576.
  o.maxQueue = size_t(std::max(cfg.MaxQueue, 64 * 1024));
  o.dropAfter = cfg.DropTimeout;
  o.corkBytes = std::max<size_t>(o.maxQueue / 2, 256 * 1024);
  o.hasVideo = st->video.set;
  st->sender = std::make_shared<flv::TagSender>(st->conn->sock, o, st->tasks);
  st->out = std::make_unique<RTPWriter>(st->sender, nullptr);
  st->out->video = st->video;
  st->out->audio = st->audio;
  st->out->videoH265 = st->h265;
  // A weak pointer, because the pusher owns the State, which owns the sender, which owns this
  // callback; a strong one would close the circle and none would be freed.
  st->sender->OnFail([weak = std::weak_ptr<RTSPPusher>(self)](util::Error) {
    if (auto p = weak.lock()) p->StopPlay();
  });
  // Spawned only after the sender exists, since PushSide dereferences it for keep-alives.
  st->tasks.Spawn(st->conn->strand, PushSide(st, self), "rtsp push read");
  co_await self->PlayBlock(engine::PlayMode::RTP);
  // The error from flushing held packets comes first, then a failure the sender recorded earlier;
  // either one becomes the result of the push.
  util::Error why = st->sender->Uncork();
  if (!why) why = st->sender->Failed();
  // TEARDOWN makes sense only on a working connection for which the server has given a session.
  if (!why && st->conn->sock->is_open() && !st->conn->session.empty()) {
    std::string bye = st->conn->Encoded("TEARDOWN", st->url);
    const asio::const_buffer b(bye.data(), bye.size());
    (void)st->sender->Send(std::span<const asio::const_buffer>(&b, 1), flv::TagKind::Header);
  }
  // Closing must come before the wait: PushSide loops for as long as the socket is open.
  st->conn->Close();
  co_await st->tasks.Wait();
  // From here the frame callbacks find no writer and do nothing.
  st->out.reset();
  co_return why;
}

}  // namespace client_detail

RTSPPusher::~RTSPPusher() = default;

asio::awaitable<util::Error> RTSPPusher::Connect() {
  // A fresh State for each attempt, so no session, channel or payload type of an earlier
  // connection carries over.
  st_ = std::make_shared<State>(co_await asio::this_coro::executor);
  auto self = std::static_pointer_cast<RTSPPusher>(shared_from_this());
  auto err = co_await OnStrand(st_->conn->strand, Announce(st_, self, RemoteURL, who_));
  if (err) st_->conn->Close();
  co_return err;
}

asio::awaitable<util::Error> RTSPPusher::Push() {
  // The local copy keeps this push on its own State if Connect replaces st_ meanwhile.
  auto st = st_;
  if (!st) co_return util::Error("rtsp: not connected");
  auto self = std::static_pointer_cast<RTSPPusher>(shared_from_this());
  co_return co_await OnStrand(st->conn->strand, PushLoop(st, self));
}

asio::awaitable<util::Error> RTSPPusher::OnVideoRTPFrame(std::span<const engine::VideoRTP> ps) {
  // Without a writer the frame is dropped and success returned, so frames outside a push do not
  // count as failures.
  co_return st_ && st_->out ? st_->out->SendFrame(ps) : util::Error();
}

asio::awaitable<util::Error> RTSPPusher::OnAudioRTPFrame(std::span<const engine::AudioRTP> ps) {
  co_return st_ && st_->out ? st_->out->SendFrame(ps) : util::Error();
}

void RTSPPusher::Disconnect() {
  // Only the connection is closed; the State stays, so a PushLoop still running can finish its
  // cleanup on it.
  if (st_) st_->conn->Close();
}

}  // namespace plugins::rtsp
