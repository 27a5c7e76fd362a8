#pragma once
// Publisher: the base of every publisher (the PS publisher, pullers). It is admitted to a stream
// with Publish and then writes its tracks on its own task.
//
// How a plugin publishes:
//   class MyPublisher : public engine::Publisher { ... };          // override OnEvent if needed
//   auto pub = std::make_shared<MyPublisher>();                     // always through make_shared
//   if (auto err = co_await engine::Publish(plugin, "live/cam1", pub)) ...  // settings + admission
//   // FLV-style bodies (RTMP, FLV files): tracks are made from the first sequence headers
//   pub->WriteAVCCVideo(ts_ms, std::move(videoBody), &pool);
//   pub->WriteAVCCAudio(ts_ms, std::move(audioBody), &pool);
//   // or raw units: make the tracks, then write them
//   auto v = pub->CreateVideoTrack(codec::CodecID_H264);            // an H.264 track
//   auto a = pub->CreateAudioTrack(codec::CodecID_AAC);
//   v->WriteAnnexB(pts, dts, annexB);  a->WriteADTS(pts, adts);   // or WriteNalu, WriteRawBytes
//   co_await pub->PaceWrites();                                     // only for faster-than-live input
//   ...
//   pub->Stop({log::Str("reason", "eof")});                         // the stream notices at its heartbeat
// Tracks announce themselves to the stream once decodable (video: a key frame after a sequence
// header; AAC: its configuration; other audio: the first frame); subscribers then see them.
// All writes happen on the publisher's one task. OnEvent brings SEKick/SEclose (the base stops
// the publisher), SubscriberEnter/SubscriberLeave (the audience) and the stream's state events.
#include "engine/common/track.h"
#include "engine/config/settings.h"
#include "engine/io.h"
#include "engine/track/audio.h"
#include "engine/track/video.h"
#include "engine/util/promise.h"

#include <functional>
#include <memory>
#include <optional>

namespace engine {

class Publisher;
using PublisherPromise = util::Promise<std::shared_ptr<Publisher>>;

// What tracks see of their publisher. A publisher that takes over another one's tracks takes
// over its link as well, so those tracks then answer to their new owner.
class PublisherLink : public common::IPublisher {
 public:
  explicit PublisherLink(std::weak_ptr<Publisher> p) : p_(std::move(p)) {}
  log::Logger GetLogger() const override;
  common::PublishSettings GetPublishSettings() const override;
  std::shared_ptr<common::IStream> GetStream() const override;
  common::AVTrack* GetAudioTrack() const override;
  void Stop(util::Error reason) override;
  common::TimeBase* SharedTimeBase() override;

  std::shared_ptr<Publisher> Target() const;
  void Retarget(std::weak_ptr<Publisher> p);
  // The publisher behind a track's owner (none for foreign owners).
  static std::shared_ptr<Publisher> Owner(const std::shared_ptr<common::IPublisher>& owner);

 private:
  mutable std::mutex mu_;
  std::weak_ptr<Publisher> p_;
  common::TimeBase time_base_;
};

class Publisher : public IO {
 public:
  std::optional<config::Publish> Config;  // given by AssignPubConfig (the engine's when unset)
  std::shared_ptr<track::Audio> AudioTrack;
  std::shared_ptr<track::Video> VideoTrack;

  // Admission as the publisher of streamPath ("live/test?bufferTime=2s").
  asio::awaitable<util::Error> Publish(std::string streamPath);

  // A copy of the settings; safe from any task once the publisher is admitted.
  config::Publish GetConfig() const;
  // Which kinds the stream waits for, as the input turned out to carry (any task).
  void SetPubKinds(bool audio, bool video);
  Publisher* GetPublisher() { return this; }
  std::shared_ptr<track::Audio> GetAudioTrack() const { return AudioTrack; }
  std::shared_ptr<track::Video> GetVideoTrack() const { return VideoTrack; }
  // The owner handle given to this publisher's tracks.
  std::shared_ptr<PublisherLink> Link();

  // A new track for an FLV codec ID (audio: 7 A-law, 8 µ-law, 10 AAC, 12 Opus; video: 7 H.264,
  // 12 H.265, 13 AV1); extra values go to the track (a BytesPool, ...). Another ID makes nothing
  // and returns the current track.
  std::shared_ptr<track::Audio> CreateAudioTrack(uint8_t codecID, std::vector<track::Stuff> extra = {});
  std::shared_ptr<track::Video> CreateVideoTrack(uint8_t codecID, std::vector<track::Stuff> extra = {});

  // One FLV video / audio tag body (ts in milliseconds); the first sequence header makes the
  // track. pool, when given, becomes the track's byte pool.
  void WriteAVCCVideo(uint32_t ts, util::BLL&& frame, const util::BytesPool* pool = nullptr);
  void WriteAVCCAudio(uint32_t ts, util::BLL&& frame, const util::BytesPool* pool = nullptr);

  // Sleeps what the tracks' speed limit owes after the last writes (a source that delivers
  // faster than real time, such as a file replay, calls it after each write).
  asio::awaitable<void> PaceWrites();

  // The stream hands this publisher the tracks of the one it replaces.
  void TakeOver(Publisher& old);
  // Pullers that publish to another stream start with new tracks.
  void ForgetTracks();
  virtual bool IsPuller() const { return false; }
  // Whether the time stamps of all its tracks come from one clock (a multiplex, a file), so that
  // they share one time line. RTP sources start each track's clock at random: they do not.
  virtual bool TracksShareOneClock() const { return false; }

  // An optional authentication step: resolve or reject p (now or later), or return an error.
  virtual bool HasOnAuth() const { return false; }
  virtual util::Error OnAuth(PublisherPromise p) {
    p.Resolve();
    return {};
  }

  std::string MarshalJSON() const override;

 protected:
  asio::awaitable<util::Error> Admit(std::shared_ptr<engine::Stream> s, bool created) override;
  std::chrono::nanoseconds WaitTimeout() const override;

 private:
  std::shared_ptr<PublisherLink> link_;
};

// The process-wide authentication hook of publishers (none in this system).
extern std::function<util::Error(PublisherPromise)> OnAuthPub;

}  // namespace engine
