#pragma once
// Subscriber: the base of every subscriber (FLV viewers, RTMP/RTSP players, the PS relay,
// pushers). It is admitted with Subscribe, receives the stream's tracks (one reader per played
// kind) and plays them with PlayBlock, which hands frames to the hooks below, in order, paced,
// starting at a key frame.
//
// How a plugin plays a stream as FLV onto a socket:
//   class FLVViewer : public engine::Subscriber { ... };           // optional: override OnFLV
//   auto sub = std::make_shared<FLVViewer>();                        // always through make_shared
//   sub->SetIO(std::make_shared<engine::StreamConn<tcp::socket>>(std::move(socket)));
//   co_await write FLV file header (codec::FLVHeader) to the socket;
//   if (auto err = co_await engine::SubscribeBlock(plugin, "live/cam1", sub, engine::PlayMode::FLV)) ...
// SubscribeBlock admits the subscriber (waiting up to waittimeout for a publisher), then plays on
// the calling task until the subscriber is stopped (Stop, the stream closing, a write error).
// Playback starts with the sequence headers and a key frame. The default OnFLV writes each tag
// (11-byte header, the frame's body as views into the ring, previous-tag size) to the
// connection with one gathered write, while the frame stays held; a WebSocket plugin overrides
// OnFLV and sends each FLVFrame as one binary message instead. A hook's error ends playback and
// stops the subscriber; Stop from any task (a closed connection, the API) ends it too. With
// writebuffersize > 0 the connection's writer is a BufferedWriter that passes tags on when full;
// call its Flush where latency matters. Query arguments of the path (Args) choose tracks
// ("vts", "ats") and the sub mode (submodeargname).
#include "engine/config/settings.h"
#include "engine/io.h"
#include "engine/play_values.h"
#include "engine/track/reader.h"
#include "engine/util/promise.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace engine {

class Subscriber;
using SubscriberPromise = util::Promise<std::shared_ptr<Subscriber>>;

// The tracks being played and their readers.
struct TrackPlayer {
  std::optional<util::Context> Context;  // the playback, a child of the subscriber's context
  std::shared_ptr<track::AVRingReader> AudioReader;
  std::shared_ptr<track::AVRingReader> VideoReader;
  std::shared_ptr<track::Media> Audio;
  std::shared_ptr<track::Media> Video;
};

class Subscriber : public IO {
 public:
  std::optional<config::Subscribe> Config;  // given by AssignSubConfig (the engine's when unset)

  // Admission to streamPath; returns once the subscriber is in the stream and waits for no
  // more tracks.
  asio::awaitable<util::Error> Subscribe(std::string streamPath);

  config::Subscribe GetConfig() const;
  bool IsInternal() const { return GetConfig().Internal; }
  Subscriber* GetSubscriber() { return this; }

  // A TrackEvent adds the track (AddTrack); the rest goes to IO::OnEvent.
  void OnEvent(const Event& e) override;
  // Makes a reader for the first audio / video track of a subscribed kind.
  bool AddTrack(const std::shared_ptr<common::Track>& t);
  std::shared_ptr<track::AVRingReader> CreateTrackReader(std::shared_ptr<track::Media> t);
  bool IsPlaying() const;
  // Asks the stream for a PulseEvent every pulseinterval.
  void SubPulse();

  asio::awaitable<void> PlayRaw() { return PlayBlock(PlayMode::Raw); }
  asio::awaitable<void> PlayRTP() { return PlayBlock(PlayMode::RTP); }
  asio::awaitable<void> PlayFLV() { return PlayBlock(PlayMode::FLV); }
  // Plays until the subscriber or its playback stops; then the subscriber is stopped.
  asio::awaitable<void> PlayBlock(PlayMode mode);
  // Ends the playback.
  void StopPlay();
  // The stream lets the subscriber go: its readers leave their tracks (after playback ends).
  void ReleaseReaders();
  TrackPlayer Player() const;

  // Playback deliveries (see play_values.h). An error ends the playback with that reason.
  virtual asio::awaitable<util::Error> OnVideoFrame(const VideoFrame& f);
  virtual asio::awaitable<util::Error> OnAudioFrame(const AudioFrame& f);
  virtual asio::awaitable<util::Error> OnVideoRTP(const VideoRTP& p);
  virtual asio::awaitable<util::Error> OnAudioRTP(const AudioRTP& p);
  // All packets of one frame at once, in order. By default each goes to OnVideoRTP/OnAudioRTP;
  // a subscriber that writes a frame in one go overrides these.
  virtual asio::awaitable<util::Error> OnVideoRTPFrame(std::span<const VideoRTP> ps);
  virtual asio::awaitable<util::Error> OnAudioRTPFrame(std::span<const AudioRTP> ps);
  // Writes the tag to the connection (SetIO) when there is one.
  virtual asio::awaitable<util::Error> OnFLV(const FLVFrame& f);
  virtual asio::awaitable<util::Error> OnParamaterSets(const common::ParamaterSets& s);
  virtual asio::awaitable<util::Error> OnVideoDeConf(const VideoDeConf& c);
  virtual asio::awaitable<util::Error> OnAudioDeConf(const AudioDeConf& c);

  // An optional authentication step: resolve or reject p (now or later), or return an error.
  virtual bool HasOnAuth() const { return false; }
  virtual util::Error OnAuth(SubscriberPromise p) {
    p.Resolve();
    return {};
  }

  std::string MarshalJSON() const override;

 protected:
  asio::awaitable<util::Error> Admit(std::shared_ptr<engine::Stream> s, bool created) override;
  std::chrono::nanoseconds WaitTimeout() const override;
  // Wraps the writer in a buffer of writebuffersize when that is positive.
  void AfterSetIO() override;

 private:
  friend struct PlaySession;
  void OnStop(log::Fields reason);

  mutable std::mutex sub_mu_;
  std::vector<std::shared_ptr<track::AVRingReader>> readers_;
  TrackPlayer player_;
};

// The process-wide authentication hook of subscribers (none in this system).
extern std::function<util::Error(SubscriberPromise)> OnAuthSub;

}  // namespace engine
