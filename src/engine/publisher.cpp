/*
 * Admits publishers to streams and turns their incoming tagged frames into audio and video tracks.
 * Tracks don't point at the publisher but at its PublisherLink, which holds it weakly and can be
 * aimed at a successor, so tracks outlive a change of publisher. Admit settles the configuration,
 * then authentication, then asks the stream and waits for its answer. After that the WriteAVCC
 * functions create a track from the first suitable frame and pass later frames straight to it.
 */
#include "engine/publisher.h"

#include "engine/auth.h"
#include "engine/codec/codec.h"
#include "engine/engine.h"
#include "engine/stream.h"
#include "engine/stream_errors.h"
#include "engine/track/aac.h"
#include "engine/track/g711.h"
#include "engine/track/opus.h"
#include "engine/track/av1.h"
#include "engine/track/h264.h"
#include "engine/track/h265.h"
#include "engine/util/duration.h"

#include <nlohmann/json.hpp>

namespace engine {

// Used by Admit when the publisher has no hook of its own; empty means no global hook.
std::function<util::Error(PublisherPromise)> OnAuthPub;

log::Logger PublisherLink::GetLogger() const {
  auto p = Target();
  return p ? p->Logger : log::LocaleLogger();
}

common::PublishSettings PublisherLink::GetPublishSettings() const {
  common::PublishSettings s;
  // Without a living publisher the settings keep their defaults.
  if (auto p = Target()) {
    auto c = p->GetConfig();
    s.BufferTime = c.BufferTime;
    s.SpeedLimit = c.SpeedLimit;
  }
  return s;
}

std::shared_ptr<common::IStream> PublisherLink::GetStream() const {
  auto p = Target();
  return p ? p->GetStream() : nullptr;
}

common::AVTrack* PublisherLink::GetAudioTrack() const {
  auto p = Target();
  // The result is a bare pointer that owns nothing: it lasts only while the publisher or someone
  // else holds the track.
  return p ? p->AudioTrack.get() : nullptr;
}

void PublisherLink::Stop(util::Error reason) {
  if (auto p = Target()) p->Stop({log::Err(reason)});
}

common::TimeBase* PublisherLink::SharedTimeBase() {
  auto p = Target();
  return p && p->TracksShareOneClock() ? &time_base_ : nullptr;
}

std::shared_ptr<Publisher> PublisherLink::Target() const {
  // The lock keeps Retarget from changing p_ during the read. The shared pointer returned keeps
  // the publisher alive while the caller works with it.
  std::lock_guard lk(mu_);
  return p_.lock();
}

void PublisherLink::Retarget(std::weak_ptr<Publisher> p) {
  std::lock_guard lk(mu_);
  p_ = std::move(p);
}

std::shared_ptr<Publisher> PublisherLink::Owner(const std::shared_ptr<common::IPublisher>& owner) {
  // A null owner and an owner of another kind both give null here, so callers need no check
  // beforehand.
  auto* link = dynamic_cast<PublisherLink*>(owner.get());
  return link ? link->Target() : nullptr;
}

config::Publish Publisher::GetConfig() const {
  std::lock_guard lk(io_mu_);
  return Config ? *Config : config::Snapshot(EngineConfig().Publish);
}

void Publisher::SetPubKinds(bool audio, bool video) {
  std::lock_guard lk(io_mu_);
  if (!Config) Config = config::Snapshot(EngineConfig().Publish);
  Config->PubAudio = audio;
  Config->PubVideo = video;
}

std::shared_ptr<PublisherLink> Publisher::Link() {
  std::lock_guard lk(io_mu_);
  // One link is made and then reused, so a single Retarget reaches every track created with it.
  // Its weak reference avoids a cycle of publisher, track and link. shared_from_this needs the
  // publisher to be owned by a shared_ptr already.
  if (!link_) link_ = std::make_shared<PublisherLink>(std::static_pointer_cast<Publisher>(shared_from_this()));
  return link_;
}

asio::awaitable<util::Error> Publisher::Publish(std::string streamPath) { co_return co_await receive(std::move(streamPath)); }

std::chrono::nanoseconds Publisher::WaitTimeout() const { return Timings().PublisherWait; }

asio::awaitable<util::Error> Publisher::Admit(std::shared_ptr<engine::Stream> s, bool) {
  if (!Config) Config = config::Snapshot(EngineConfig().Publish);
  if (std::string bt = ArgValue(Args, "bufferTime"); !bt.empty()) {
    auto d = util::ParseDuration(bt);
    // A bufferTime argument that cannot be parsed sets zero; it doesn't fall back to the
    // configured value.
    Config->BufferTime = d ? *d : std::chrono::nanoseconds(0);
  }
  Logger.Info("publish", {log::Uint("ptr", Identity())});
  // Held until this coroutine ends, so publishers of one stream are admitted one after another,
  // authentication included.
  auto guard = co_await s->pubLocker.Lock();
  auto self = std::static_pointer_cast<Publisher>(shared_from_this());
  // Pullers skip authentication altogether.
  if (EngineConfig().EnableAuth && !IsPuller()) {
    std::optional<std::function<util::Error(PublisherPromise)>> hook;
    // The publisher's own hook wins over the global one, and the key is checked only when there is
    // neither.
    if (HasOnAuth()) {
      hook = [this](PublisherPromise p) { return OnAuth(std::move(p)); };
    } else if (OnAuthPub) {
      hook = OnAuthPub;
    }
    if (hook) {
      PublisherPromise p(self);
      // A hook can refuse at once through its return value or decide later through the promise, so
      // both results have to be free of error.
      if (auto err = (*hook)(p)) co_return err;
      if (auto err = co_await p.Await()) co_return err;
    } else if (!Config->Key.empty()) {
      if (auto err = CheckAuthKey(Config->Key, s->Path, ArgValue(Args, Config->SecretArgName),
                                  ArgValue(Args, Config->ExpireArgName), Logger)) {
        co_return err;
      }
    }
  }
  // A new promise, since the one used for authentication has already been settled; this one
  // carries the stream's decision.
  PublisherPromise p(self);
  // (g++ 12 mishandles co_await inside an if condition: results go to locals first.)
  const bool sent = co_await s->Receive(p);
  if (!sent) co_return ErrStreamIsClosed;
  co_return co_await p.Await();
}

std::shared_ptr<track::Audio> Publisher::CreateAudioTrack(uint8_t codecID, std::vector<track::Stuff> extra) {
  std::shared_ptr<track::Audio> t;
  switch (codecID) {
    case codec::CodecID_PCMA: t = track::NewG711(Link(), true, extra); break;
    case codec::CodecID_PCMU: t = track::NewG711(Link(), false, extra); break;
    case codec::CodecID_AAC: t = track::NewAAC(Link(), extra); break;
    case codec::CodecID_OPUS: t = track::NewOpus(Link(), extra); break;
    // An unknown codec leaves the current track as it is and returns it, possibly null. Callers
    // compare pointers to tell whether a track was made.
    default: return AudioTrack;
  }
  AudioTrack = t;
  // Audio that starts after the video's key frame marks its first frame as its key position
  // until the next one; viewers joining meanwhile would otherwise start it at the write head.
  if (VideoTrack && VideoTrack->IDRing.load(std::memory_order_acquire)) t->Narrow();
  return t;
}

std::shared_ptr<track::Video> Publisher::CreateVideoTrack(uint8_t codecID, std::vector<track::Stuff> extra) {
  std::shared_ptr<track::Video> t;
  switch (codecID) {
    case codec::CodecID_H264: t = track::NewH264(Link(), extra); break;
    case codec::CodecID_H265: t = track::NewH265(Link(), extra); break;
    case codec::CodecID_AV1: t = track::NewAV1(Link(), extra); break;
    // As with audio, an unknown codec gives back the existing track.
    default: return VideoTrack;
  }
  VideoTrack = t;
  return t;
}

namespace {
std::vector<track::Stuff> PoolStuff(const util::BytesPool* pool) {
  std::vector<track::Stuff> extra;
  if (pool) extra.emplace_back(*pool);
  return extra;
}

log::Logger StreamLogger(const Publisher& p) {
  auto s = p.GetStream();
  return s ? s->Logger : p.Logger;
}
}  // namespace

void Publisher::WriteAVCCVideo(uint32_t ts, util::BLL&& frame, const util::BytesPool* pool) {
  // Six bytes cover every fixed read below, up to the four-byte value at offset 1, so the results
  // can be dereferenced unchecked.
  if (frame.ByteLength < 6) return;
  // Once a track exists, the codec bits of later frames are no longer examined here.
  if (VideoTrack) {
    VideoTrack->WriteAVCC(ts, std::move(frame));
    return;
  }
  uint8_t b0 = *frame.GetByte(0);
  // With the top bit set, the codec is named by the four bytes that follow instead of the low bits
  // of the first. Values other than the two below are dropped without a log entry.
  if (b0 & 0x80) {
    uint32_t fourcc = *frame.GetUintN(1, 4);
    std::shared_ptr<track::Video> t;
    if (fourcc == 0x68766331) {
      t = CreateVideoTrack(codec::CodecID_H265, PoolStuff(pool));
    } else if (fourcc == 0x61763031) {
      t = CreateVideoTrack(codec::CodecID_AV1, PoolStuff(pool));
    } else {
      return;
    }
    t->WriteAVCC(ts, std::move(frame));
    return;
  }
  // In this older layout a zero second byte marks the decoder configuration. A track can start
  // only from that, so frames arriving earlier are dropped.
  if (*frame.GetByte(1) != 0) {
    StreamLogger(*this).Warn("need sequence frame");
    return;
  }
  // The low four bits name the codec: 0x17 gives 7.
  uint8_t codecID = b0 & 0x0F;
  auto before = VideoTrack;
  auto t = CreateVideoTrack(codecID, PoolStuff(pool));
  if (t && t != before) {
    // Written at time 0 because it holds configuration, not a picture.
    t->WriteAVCC(0, std::move(frame));
  } else {
    StreamLogger(*this).Error("video codecID not support", {log::Uint("codeId", codecID)});
  }
}

void Publisher::WriteAVCCAudio(uint32_t ts, util::BLL&& frame, const util::BytesPool* pool) {
  if (frame.ByteLength < 4) return;
  if (AudioTrack) {
    AudioTrack->WriteAVCC(ts, std::move(frame));
    return;
  }
  uint8_t b0 = *frame.GetByte(0);
  // For audio the codec is in the upper four bits: 0xAF gives 10.
  uint8_t codecID = b0 >> 4;
  auto before = AudioTrack;
  auto t = CreateAudioTrack(codecID, PoolStuff(pool));
  bool made = t && t != before;
  if (made && (codecID == codec::CodecID_PCMA || codecID == codec::CodecID_PCMU)) {
    static constexpr uint32_t kRates[4] = {5500, 11000, 22000, 44000};
    // The remaining bits describe the sound. For 0x7E, bits 2 and 3 give index 3, so 44000; bit 1
    // is set, so the sample size stays as created; bit 0 is clear, so there is one channel.
    t->SampleRate = kRates[(b0 >> 2) & 3];
    if ((b0 & 0x02) == 0) t->SampleSize = 8;
    t->Channels = (b0 & 1) + 1;
    t->AVCCHead = {b0};
    // Unlike a configuration frame this one already carries sound, so it keeps its own time stamp.
    t->WriteAVCC(ts, std::move(frame));
    return;
  }
  if (made && codecID == codec::CodecID_AAC) {
    uint8_t b1 = *frame.GetByte(1);
    if (b1 != 0) return;
    t->AVCCHead = {b0, b1};
    t->WriteAVCC(0, std::move(frame));
    return;
  }
  StreamLogger(*this).Error("audio codec not support yet", {log::Uint("codecId", codecID)});
}

asio::awaitable<void> Publisher::PaceWrites() {
  std::chrono::nanoseconds owed{0};
  // The longer delay counts, not the sum: 30 ms owed by video and 20 ms by audio sleep 30 ms. Both
  // tracks are asked, so neither carries its debt into the next call.
  if (VideoTrack) owed = std::max(owed, VideoTrack->TakeSpeedDelay());
  if (AudioTrack) owed = std::max(owed, AudioTrack->TakeSpeedDelay());
  if (owed > std::chrono::nanoseconds(0)) co_await Context().Sleep(owed);
}

void Publisher::TakeOver(Publisher& old) {
  AudioTrack = old.AudioTrack;
  VideoTrack = old.VideoTrack;
  std::shared_ptr<PublisherLink> oldLink;
  {
    std::lock_guard lk(old.io_mu_);
    // Copied out so that old's lock is released before Retarget takes the link's own.
    oldLink = old.link_;
  }
  // From here on, what the tracks ask of their publisher, such as its settings, logger or Stop,
  // goes to this one.
  if (oldLink) oldLink->Retarget(std::static_pointer_cast<Publisher>(shared_from_this()));
}

void Publisher::ForgetTracks() {
  // Drops only this publisher's references; a track lives on while others hold it.
  AudioTrack.reset();
  VideoTrack.reset();
}

std::string Publisher::MarshalJSON() const {
  // IOMembersJSON supplies the members without the enclosing braces. The ordered type keeps them
  // in that order, with Config added at the end.
  auto j = nlohmann::ordered_json::parse("{" + IOMembersJSON() + "}");
  nlohmann::ordered_json cfg;
  auto c = GetConfig();
  cfg["PubAudio"] = c.PubAudio;
  cfg["PubVideo"] = c.PubVideo;
  cfg["KickExist"] = c.KickExist;
  // Durations are written as bare tick counts, without a unit.
  cfg["PublishTimeout"] = c.PublishTimeout.count();
  cfg["WaitCloseTimeout"] = c.WaitCloseTimeout.count();
  cfg["DelayCloseTimeout"] = c.DelayCloseTimeout.count();
  cfg["IdleTimeout"] = c.IdleTimeout.count();
  cfg["PauseTimeout"] = c.PauseTimeout.count();
  cfg["BufferTime"] = c.BufferTime.count();
  cfg["SpeedLimit"] = c.SpeedLimit.count();
  cfg["SecretArgName"] = c.SecretArgName;
  cfg["ExpireArgName"] = c.ExpireArgName;
  cfg["RingSize"] = c.RingSize;
  j["Config"] = std::move(cfg);
  // Text that isn't valid UTF-8 gets replacement characters; by default dump would throw on it.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace engine
