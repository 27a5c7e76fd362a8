// Note: g++ 12 may destroy an aggregate temporary of a co_await expression twice; values handed
// to awaited calls are built as locals first.
//
// PlayBlock: the playback loop of a subscriber. It interleaves audio and video by time, starts
// at a key frame, keeps up with the writer and hands raw frames, RTP packets or FLV tags to the
// subscriber's hooks.
#include "engine/codec/flv.h"
#include "engine/stream.h"
#include "engine/subscriber.h"
#include "engine/track/video.h"
#include "engine/util/task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <charconv>
#include <optional>

namespace engine {

struct PlaySession : std::enable_shared_from_this<PlaySession> {
  using Duration = common::Duration;
  using WallClock = common::WallClock;

  PlaySession(Subscriber& s, PlayMode m, util::Context x) : sub(s), mode(m), ctx(std::move(x)) {}

  // A session for s, or null when there is nothing to play (s is stopped then). A plain
  // function: the config and player copies it reads stay out of PlayBlock's coroutine frame,
  // which lives as long as the viewer plays.
  static std::shared_ptr<PlaySession> Open(Subscriber& s, PlayMode mode);

  Subscriber& sub;
  const PlayMode mode;
  int syncMode = 0;
  bool iframeOnly = false;
  util::Context ctx;
  int submode = 0;
  std::shared_ptr<track::AVRingReader> vr, ar;
  track::Video* video = nullptr;
  log::Fields reason{log::Str("reason", "stop")};

  codec::FLVTag tag;
  std::vector<asio::const_buffer> bufs;
  std::vector<std::span<const uint8_t>> pieces;  // body of the tag being built

  // What only RTP playback uses; FLV and raw viewers do not carry it.
  struct RTPState {
    std::vector<uint8_t> headers;          // the headers of the frame being sent, back to back
    std::vector<util::RTPPacket> packets;  // their values
    std::vector<size_t> firsts;            // where each packet's pieces start in bufs
    std::vector<VideoRTP> video;
    std::vector<AudioRTP> audio;
    uint16_t videoSeq = 0, audioSeq = 0;
    common::AVFrame packetised;  // RTP form of a frame the writer did not packetise
  };
  std::unique_ptr<RTPState> rtp;
  std::unique_ptr<common::AVFrame> avcc;  // FLV form of a frame the writer did not build it for
  bool counted = false;

  // The track's count of readers of this playback's form.
  static std::atomic<int>* FormReaders(PlayMode m, track::Media& t) {
    return m == PlayMode::RTP ? &t.RTPReaders : m == PlayMode::FLV ? &t.AVCCReaders : nullptr;
  }
  ~PlaySession() {
    if (!counted) return;
    for (auto* r : {vr.get(), ar.get()}) {
      if (r) FormReaders(mode, *r->Track)->fetch_sub(1, std::memory_order_acq_rel);
    }
  }
  // RTP and FLV playback: the writer builds that form from now on; frames already written
  // without it get it here.
  void CountFormReaders() {
    if (mode == PlayMode::Raw) return;
    if (mode == PlayMode::RTP) rtp = std::make_unique<RTPState>();
    counted = true;
    for (auto* r : {vr.get(), ar.get()}) {
      if (r) FormReaders(mode, *r->Track)->fetch_add(1, std::memory_order_acq_rel);
    }
  }
  const common::AVFrame& WithRTP(track::AVRingReader& r, const common::AVFrame& f) {
    if (!f.RTP.empty() || f.AUList.Empty()) return f;
    r.Track->PacketizeRTP(f, rtp->packetised);
    return rtp->packetised;
  }
  const util::BLL& WithAVCC(track::AVRingReader& r, const common::AVFrame& f) {
    if (!f.AVCC.Empty() || f.AUList.Empty() || !common::EnableAVCC.load(std::memory_order_relaxed)) {
      avcc.reset();  // the writer builds it now: the frame of our own is not needed again
      return f.AVCC;
    }
    if (!avcc) avcc = std::make_unique<common::AVFrame>();
    r.Track->FormAVCC(f, *avcc);
    return avcc->AVCC;
  }

  // The time interleaving goes by: the frames' own time stamps, or when they were written.
  Duration Key(const common::AVFrame& f) const {
    return syncMode == 1 ? std::chrono::duration_cast<Duration>(f.WriteTime.time_since_epoch()) : f.Timestamp;
  }
  bool Older(const common::AVFrame& a, const common::AVFrame& b) const { return Key(a) < Key(b); }

  // The tag framing, rewritten for each tag; the body pieces between it.
  template <class Body>
  asio::awaitable<util::Error> SendFLV(uint8_t type, uint32_t ts, const Body& body) {
    size_t size = 0;
    for (auto& b : body) size += b.size();
    if (size == 0) co_return util::Error();
    tag.Build(type, ts, uint32_t(size));
    bufs.clear();
    bufs.emplace_back(tag.Header().data(), tag.Header().size());
    for (auto& b : body) bufs.emplace_back(b.data(), b.size());
    bufs.emplace_back(tag.Trailer().data(), tag.Trailer().size());
    const FLVFrame frame{bufs};
    co_return co_await sub.OnFLV(frame);
  }

  asio::awaitable<util::Error> SendFLVBody(uint8_t type, uint32_t ts, const util::BLL& avcc) {
    pieces.clear();
    for (auto& b : avcc) pieces.push_back(b.Bytes());
    co_return co_await SendFLV(type, ts, pieces);
  }

  asio::awaitable<util::Error> SendVideoConf() {
    vr->ConfSeq = vr->Track->SequenceHeadSeq.load();
    auto head = vr->Track->GetSequenceHead();
    std::span<const uint8_t> bytes = head ? std::span<const uint8_t>(*head) : std::span<const uint8_t>();
    if (mode == PlayMode::FLV) {
      std::array<std::span<const uint8_t>, 1> body{bytes};
      co_return co_await SendFLV(9, vr->AbsTime, body);
    }
    if (video) {
      if (auto sets = video->GetParamaterSets()) {
        if (auto err = co_await sub.OnParamaterSets(*sets)) co_return err;
      }
    }
    const VideoDeConf conf{bytes};
    co_return co_await sub.OnVideoDeConf(conf);
  }

  asio::awaitable<util::Error> SendAudioConf() {
    ar->ConfSeq = ar->Track->SequenceHeadSeq.load();
    auto head = ar->Track->GetSequenceHead();
    std::span<const uint8_t> bytes = head ? std::span<const uint8_t>(*head) : std::span<const uint8_t>();
    if (mode == PlayMode::FLV) {
      std::array<std::span<const uint8_t>, 1> body{bytes};
      co_return co_await SendFLV(8, ar->AbsTime, body);
    }
    const AudioDeConf conf{bytes};
    co_return co_await sub.OnAudioDeConf(conf);
  }

  // A frame's RTP packets, each with its own header (this viewer's sequence numbers, time stamps
  // less skip) and payload pieces, handed over together: one delivery per frame, not per packet.
  template <class V>
  asio::awaitable<util::Error> SendRTP(std::vector<V>& out, const util::Slots<common::RTPFrame>& in, uint16_t& seq,
                                       uint32_t skip) {
    if (in.empty()) co_return util::Error();
    rtp->packets.clear();
    size_t headers = 0;
    for (auto& r : in) {
      auto& p = rtp->packets.emplace_back(r.Packet);
      p.SequenceNumber = ++seq;
      p.Timestamp = r.Packet.Timestamp - skip;
      p.Padding = false;
      p.PaddingSize = 0;
      headers += p.HeaderSize();
    }
    // Views into both vectors are taken only once they are full: they do not move again.
    rtp->headers.resize(headers);
    bufs.clear();
    rtp->firsts.clear();
    size_t at = 0;
    for (size_t i = 0; i < in.size(); ++i) {
      const size_t n = rtp->packets[i].MarshalHeaderTo(std::span<uint8_t>(rtp->headers).subspan(at));
      rtp->firsts.push_back(bufs.size());
      bufs.emplace_back(rtp->headers.data() + at, n);
      in[i].ForEachPayload([&](std::span<const uint8_t> p) { bufs.emplace_back(p.data(), p.size()); });
      at += n;
    }
    rtp->firsts.push_back(bufs.size());
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
      const std::span<const asio::const_buffer> raw(bufs.data() + rtp->firsts[i], rtp->firsts[i + 1] - rtp->firsts[i]);
      out.push_back(V{{rtp->packets[i], in[i], raw}});
    }
    if constexpr (std::is_same_v<V, VideoRTP>) {
      co_return co_await sub.OnVideoRTPFrame(out);
    } else {
      co_return co_await sub.OnAudioRTPFrame(out);
    }
  }

  asio::awaitable<util::Error> SendVideo(const common::AVFrame& f) {
    switch (mode) {
      case PlayMode::Raw:
        if (f.AUList.Empty()) co_return util::Error();
        {
          const VideoFrame v{f, *vr->Track, vr->AbsTime, vr->GetPTS32(), vr->GetDTS32()};
          co_return co_await sub.OnVideoFrame(v);
        }
      case PlayMode::RTP: {
        uint32_t skip = uint32_t(vr->SkipTs.count() * 90 / 1000000);
        co_return co_await SendRTP(rtp->video, WithRTP(*vr, f).RTP, rtp->videoSeq, skip);
      }
      case PlayMode::FLV:
        co_return co_await SendFLVBody(9, vr->AbsTime, WithAVCC(*vr, f));
    }
    co_return util::Error();
  }

  asio::awaitable<util::Error> SendAudio(const common::AVFrame& f) {
    switch (mode) {
      case PlayMode::Raw:
        if (f.AUList.Empty()) co_return util::Error();
        {
          const AudioFrame a{f, *ar->Track, ar->AbsTime, ar->GetPTS32(), ar->GetDTS32()};
          co_return co_await sub.OnAudioFrame(a);
        }
      case PlayMode::RTP: {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ar->SkipTs).count();
        uint32_t skip = uint32_t(int64_t(ms) * int64_t(ar->Track->SampleRate) / 1000);
        co_return co_await SendRTP(rtp->audio, WithRTP(*ar, f).RTP, rtp->audioSeq, skip);
      }
      case PlayMode::FLV:
        co_return co_await SendFLVBody(8, ar->AbsTime, WithAVCC(*ar, f));
    }
    co_return util::Error();
  }

  // Every path that sends video goes through here, so iframeonly holds on all of them.
  asio::awaitable<util::Error> SendVideoPlayed(const common::AVFrame& f) {
    if (iframeOnly && !f.IFrame) co_return util::Error();
    co_return co_await SendVideo(f);
  }

  void Fail(const util::Error& err) { reason = {log::Err(err)}; }

  // A frame held back for interleaving waits for the other track only as long as that track's
  // own pace says a frame as old is due, plus this much jitter; and never longer than kMaxHold
  // after it was written (time lines that do not match, writers faster than real time).
  static constexpr Duration kLateness = std::chrono::milliseconds(20);
  static constexpr Duration kMaxHold = std::chrono::milliseconds(500);

  std::optional<asio::steady_timer> timer;
  asio::cancellation_signal stopWait;
  uint64_t waitGen = 0;

  void StopWait() {
    ++waitGen;
    stopWait.emit(asio::cancellation_type::terminal);
  }

  // Whether r, following the track that `held` does not belong to, has its next frame written in
  // time to be interleaved with `held`: false once that track is overdue (it paused or ended).
  asio::awaitable<bool> Arrives(track::AVRingReader& r, const common::AVFrame& held) {
    if (!r.locked) co_return true;  // nothing read yet: its first read decides
    track::Media::Node* next = r.Ring->Next();
    auto written = [next] { return !next->Value.Lock().Writing(); };
    if (written()) co_return true;
    const common::AVFrame& last = r.Value();
    const Duration ahead = std::max(Key(held) - Key(last), Duration(0));
    const auto due = std::min(last.WriteTime + std::chrono::duration_cast<WallClock::duration>(ahead + kLateness),
                              held.WriteTime + std::chrono::duration_cast<WallClock::duration>(kMaxHold));
    const auto left = due - WallClock::now();
    if (left <= WallClock::duration(0)) co_return false;

    auto ex = co_await asio::this_coro::executor;
    if (!timer) timer.emplace(ex);
    timer->expires_after(left);
    const uint64_t gen = ++waitGen;
    timer->async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
      if (!ec && gen == self->waitGen) self->StopWait();
    });
    // StopWait (the timer, the end of playback) may come while no wait is registered (between a
    // wake-up and the next wait): it changes waitGen, which ends the loop.
    while (!written() && waitGen == gen) {
      auto [ec] = co_await r.Track->Notifier().AsyncWait(
          written, asio::bind_cancellation_slot(stopWait.slot(), asio::as_tuple(asio::use_awaitable)));
      if (ec) break;
    }
    ++waitGen;  // a timer that fired meanwhile has nothing left to stop
    timer->cancel();
    co_return written();
  }

  // Audio and video go out in time order: a frame is held until the other track has one as new.
  // Equal times go out together (the next frame of either track is newer).
  asio::awaitable<void> Loop() {
    co_await asio::this_coro::throw_if_cancelled(false);
    const common::AVFrame* videoFrame = nullptr;  // read, not sent
    const common::AVFrame* audioFrame = nullptr;  // read, not sent
    int started = 0;
    while (!ctx.Done()) {
      if (vr) {
        while (!ctx.Done()) {
          if (audioFrame && !co_await Arrives(*vr, *audioFrame)) {
            if (auto e = co_await SendAudio(*audioFrame)) co_return Fail(e);
            audioFrame = nullptr;
            break;
          }
          auto err = co_await vr->ReadFrame(submode);
          // Sub mode 3 starts on the frame being written: the first one played is the next key
          // frame, not that one.
          while (!err && vr->State == track::AVRingReader::ReaderState::WaitKey && !ctx.Done()) {
            err = co_await vr->ReadFrame(submode);
          }
          if (!err && ctx.Done()) err = ctx.Cause();
          if (err) co_return Fail(err);
          videoFrame = &vr->Value();
          if (videoFrame->IFrame && vr->DecConfChanged()) {
            if (auto e = co_await SendVideoConf()) co_return Fail(e);
          }
          if (ar) {
            if (audioFrame) {
              if (Older(*audioFrame, *videoFrame)) {
                if (auto e = co_await SendAudio(*audioFrame)) co_return Fail(e);
                audioFrame = nullptr;
                break;
              }
            } else if (++started >= 2) {
              break;
            }
          }
          if (auto e = co_await SendVideoPlayed(*videoFrame)) co_return Fail(e);
          if (audioFrame && !Older(*videoFrame, *audioFrame)) {
            if (auto e = co_await SendAudio(*audioFrame)) co_return Fail(e);
            audioFrame = nullptr;
          }
          videoFrame = nullptr;
        }
      }
      if (ar) {
        while (!ctx.Done()) {
          if (videoFrame && !co_await Arrives(*ar, *videoFrame)) {
            if (auto e = co_await SendVideoPlayed(*videoFrame)) co_return Fail(e);
            videoFrame = nullptr;
            break;
          }
          if (vr && ar->State == track::AVRingReader::ReaderState::Init) ar->FirstTs = vr->FirstTs;
          if (vr && ar->State == track::AVRingReader::ReaderState::Normal) ar->SkipTs = vr->SkipTs;
          auto err = co_await ar->ReadFrame(submode);
          // Audio frames are never key frames: an audio reader does not wait for one.
          if (ar->State == track::AVRingReader::ReaderState::WaitKey) ar->State = track::AVRingReader::ReaderState::Normal;
          if (!err && ctx.Done()) err = ctx.Cause();
          if (err) co_return Fail(err);
          audioFrame = &ar->Value();
          if (ar->DecConfChanged()) {
            if (auto e = co_await SendAudioConf()) co_return Fail(e);
          }
          if (vr && videoFrame && !Older(*audioFrame, *videoFrame)) {
            if (auto e = co_await SendVideoPlayed(*videoFrame)) co_return Fail(e);
            const bool same = !Older(*videoFrame, *audioFrame);
            videoFrame = nullptr;
            if (same) {
              if (audioFrame->Timestamp >= ar->SkipTs) {
                if (auto e = co_await SendAudio(*audioFrame)) co_return Fail(e);
              }
              audioFrame = nullptr;
            }
            break;
          }
          // Video paused: hold this frame and look whether video came back.
          if (vr && !videoFrame) break;
          if (audioFrame->Timestamp >= ar->SkipTs) {
            if (auto e = co_await SendAudio(*audioFrame)) co_return Fail(e);
          }
          audioFrame = nullptr;
        }
      }
    }
    reason = {log::Err(ctx.Cause())};
  }
};

namespace {
int SubModeOf(const config::Subscribe& cfg, const Args& args) {
  if (cfg.SubModeArgName.empty() || !HasArg(args, cfg.SubModeArgName)) return cfg.SubMode;
  std::string v = ArgValue(args, cfg.SubModeArgName);
  int m = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), m);
  return ec == std::errc() && end == v.data() + v.size() ? m : 0;
}
}  // namespace

std::shared_ptr<PlaySession> PlaySession::Open(Subscriber& s, PlayMode mode) {
  if (!s.GetStream()) {
    s.Logger.Error("play before subscribe");
    return nullptr;
  }
  if (s.IsClosed()) {
    s.Logger.Error("play", {log::Err(s.Context().Cause())});
    return nullptr;
  }
  s.Logger.Info("playblock", {log::Int("subType", int(mode))});
  const config::Subscribe cfg = s.GetConfig();
  auto session = std::make_shared<PlaySession>(s, mode, s.Context().Child());
  session->syncMode = cfg.SyncMode;
  session->iframeOnly = cfg.IFrameOnly;
  TrackPlayer player;
  {
    std::lock_guard lk(s.sub_mu_);
    s.player_.Context = session->ctx;
    player = s.player_;
  }
  if (player.Video && cfg.SubVideo) session->vr = player.VideoReader;
  if (player.Audio && cfg.SubAudio) session->ar = player.AudioReader;
  if (!session->vr && !session->ar) {
    s.OnStop({log::Str("reason", "play neither video nor audio")});
    return nullptr;
  }
  if (session->vr) session->video = dynamic_cast<track::Video*>(session->vr->Track.get());
  session->submode = SubModeOf(cfg, s.Args);
  session->CountFormReaders();
  return session;
}

asio::awaitable<void> Subscriber::PlayBlock(PlayMode mode) {
  const auto session = PlaySession::Open(*this, mode);
  if (!session) co_return;

  // The loop runs serialised (on a strand of its own, or on a loop, which runs one thing at a
  // time) so that the end of the playback context can cancel a reader that waits for the writer.
  // Viewers on a loop share its executor: one wake-up job of the writer resumes them all inline.
  auto ex = co_await asio::this_coro::executor;
  asio::any_io_executor strand = util::SingleThreaded(ex) ? ex : asio::make_strand(ex);
  auto sig = std::make_shared<asio::cancellation_signal>();
  auto reg = session->ctx.OnCancel([sig, strand, session] {
    asio::post(strand, [sig, session] {
      sig->emit(asio::cancellation_type::terminal);
      session->StopWait();
    });
  });
  // This frame holds the session until the loop has ended.
  auto [ep] = co_await asio::co_spawn(strand, session->Loop(),
                                      asio::bind_cancellation_slot(sig->slot(), asio::as_tuple(asio::use_awaitable)));
  reg.Reset();
  if (ep) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      session->reason = {log::Str("error", e.what())};
    }
  }
  OnStop(session->reason);
}

void Subscriber::OnStop(log::Fields reason) {
  std::shared_ptr<track::AVRingReader> a, v;
  std::optional<util::Context> ctx;
  {
    std::lock_guard lk(sub_mu_);
    ctx = player_.Context;
    a = player_.AudioReader;
    v = player_.VideoReader;
  }
  if (ctx) ctx->Cancel();
  if (a) a->StopRead();
  if (v) v->StopRead();
  auto s = GetStream();
  if (s && !s->IsClosed()) Stop(reason);
  if (s && IsInternal()) s->Post(Unsubscribe{std::static_pointer_cast<Subscriber>(shared_from_this())});
}

}  // namespace engine
