// RTSPPuller: DESCRIBE, SETUP of each track (interleaved, or UDP when the server refuses that),
// PLAY, then RTP into the publisher's tracks with keep-alives until the source or the puller ends.
#include "engine/codec/codec.h"
#include "engine/track/audio.h"
#include "engine/track/video.h"
#include "plugins/flv/tag_sender.h"
#include "plugins/rtsp/client.h"
#include "plugins/rtsp/client_steps.h"
#include "plugins/rtsp/track_sdp.h"
#include "plugins/rtsp/udp_ports.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>

namespace plugins::rtsp {

namespace log = engine::log;
namespace codec = engine::codec;
using namespace client_detail;

namespace client_detail {

// No media from a playing server for this long ends the attempt (the loop may retry).
constexpr auto kIdle = std::chrono::seconds(20);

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

}  // namespace client_detail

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
    media.emplace_back().track = t;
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

}  // namespace plugins::rtsp
