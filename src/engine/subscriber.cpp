/*
 * Admits a viewer to a stream, gives it at most one audio and one video reader for playback, and
 * supplies default delivery hooks. Admission runs authentication first, then hands the stream a
 * promise and waits for it to be settled. Tracks arrive as events, and an accepted one fills a
 * slot of the player state. The reader list and the player state share one mutex, which is not
 * held across any await.
 */
#include "engine/subscriber.h"

#include "engine/auth.h"
#include "engine/engine.h"
#include "engine/stream.h"
#include "engine/stream_errors.h"

#include <nlohmann/json.hpp>

namespace engine {

std::function<util::Error(SubscriberPromise)> OnAuthSub;

// Returns a copy. Until Config is set, each call takes a new snapshot of the engine's settings, so
// two calls may differ.
config::Subscribe Subscriber::GetConfig() const { return Config ? *Config : config::Snapshot(EngineConfig().Subscribe); }

asio::awaitable<util::Error> Subscriber::Subscribe(std::string streamPath) {
  co_return co_await receive(std::move(streamPath));
}

std::chrono::nanoseconds Subscriber::WaitTimeout() const { return GetConfig().WaitTimeout; }

asio::awaitable<util::Error> Subscriber::Admit(std::shared_ptr<engine::Stream> s, bool created) {
  // Pins the settings on the first admission, so the Config-> reads below are valid and later
  // admissions keep the same values.
  if (!Config) Config = config::Snapshot(EngineConfig().Subscribe);
  // Admitted again (a pusher's next attempt): readers of the last admission may follow tracks of
  // a stream that is gone; the new admission brings its own.
  ReleaseReaders();
  Logger.Info("subscribe");
  if (created) {
    auto e = std::make_shared<InvitePublish>();
    e->Target = s->Path;
    co_await PostEvent(e);
  }
  // Keeps the subscriber alive across the awaits and is what both promises carry. The object must
  // be owned by a shared_ptr, or shared_from_this throws.
  auto self = std::static_pointer_cast<Subscriber>(shared_from_this());
  // One check applies, in this order: the subscriber's own OnAuth, the process-wide hook, then the
  // key. With a hook present the key is not looked at; with neither hook nor key the subscriber
  // goes straight on to the stream.
  if (EngineConfig().EnableAuth && !Config->Internal) {
    std::optional<std::function<util::Error(SubscriberPromise)>> hook;
    if (HasOnAuth()) {
      hook = [this](SubscriberPromise p) { return OnAuth(std::move(p)); };
    } else if (OnAuthSub) {
      hook = OnAuthSub;
    }
    if (hook) {
      SubscriberPromise p(self);
      // A hook can refuse in two ways: a returned error ends admission at once, while a rejected
      // promise may come later and is seen by the await.
      if (auto err = (*hook)(p)) co_return err;
      if (auto err = co_await p.Await()) co_return err;
    } else if (!Config->Key.empty()) {
      if (auto err = CheckAuthKey(Config->Key, s->Path, ArgValue(Args, Config->SecretArgName),
                                  ArgValue(Args, Config->ExpireArgName), Logger)) {
        co_return err;
      }
    }
  }
  // A new promise, because the one above was used up by authentication. If Receive reports false
  // the stream did not take it, so it is not awaited.
  SubscriberPromise p(self);
  const bool sent = co_await s->Receive(p);
  if (!sent) co_return ErrStreamIsClosed;
  co_return co_await p.Await();
}

void Subscriber::OnEvent(const Event& e) {
  if (auto* t = e.As<TrackEvent>()) {
    AddTrack(t->Track);
    return;
  }
  IO::OnEvent(e);
}

// The first track of each kind wins. Returns false for null, for a track that is not media, for a
// kind switched off in the settings and for a kind that already has a reader.
bool Subscriber::AddTrack(const std::shared_ptr<common::Track>& t) {
  if (!t) return false;
  auto media = std::dynamic_pointer_cast<track::Media>(t);
  if (!media) return false;
  const auto cfg = GetConfig();
  {
    std::lock_guard lk(sub_mu_);
    if (t->Kind() == common::TrackKind::Audio) {
      if (player_.AudioReader || !cfg.SubAudio) return false;
    } else if (t->Kind() == common::TrackKind::Video) {
      if (player_.VideoReader || !cfg.SubVideo) return false;
    } else {
      return false;
    }
  }
  // Called with the mutex free, because CreateTrackReader locks the same non-recursive mutex and
  // would deadlock otherwise.
  auto reader = CreateTrackReader(media);
  {
    std::lock_guard lk(sub_mu_);
    if (t->Kind() == common::TrackKind::Audio) {
      player_.AudioReader = reader;
      player_.Audio = media;
    } else {
      player_.VideoReader = reader;
      player_.Video = media;
    }
  }
  Logger.Info("track+1", {log::Str("name", t->GetName())});
  return true;
}

std::shared_ptr<track::AVRingReader> Subscriber::CreateTrackReader(std::shared_ptr<track::Media> t) {
  auto r = std::make_shared<track::AVRingReader>(std::move(t), Logger);
  std::lock_guard lk(sub_mu_);
  readers_.push_back(r);
  return r;
}

bool Subscriber::IsPlaying() const {
  std::lock_guard lk(sub_mu_);
  return player_.Context && !player_.Context->Done();
}

void Subscriber::SubPulse() {
  if (auto s = GetStream()) s->Post(engine::SubPulse{std::static_pointer_cast<Subscriber>(shared_from_this())});
}

// Copies the context out and cancels after unlocking, so whatever the cancellation runs may take
// the mutex itself. Without a playback it does nothing.
void Subscriber::StopPlay() {
  std::optional<util::Context> ctx;
  {
    std::lock_guard lk(sub_mu_);
    ctx = player_.Context;
  }
  if (ctx) ctx->Cancel();
}

// Drops only this object's references: a copy obtained from Player still keeps its readers alive.
// The playback context stays as it is, so this does not end playback.
void Subscriber::ReleaseReaders() {
  std::lock_guard lk(sub_mu_);
  readers_.clear();
  player_.AudioReader.reset();
  player_.VideoReader.reset();
  player_.Audio.reset();
  player_.Video.reset();
}

TrackPlayer Subscriber::Player() const {
  std::lock_guard lk(sub_mu_);
  return player_;
}

// Does nothing without a writer or with a size of zero or less. An existing buffer that is large
// enough is kept: 8192 bytes satisfy a setting of 4096.
void Subscriber::AfterSetIO() {
  int size = GetConfig().WriteBufferSize;
  if (!Writer || size <= 0) return;
  if (auto* b = dynamic_cast<BufferedWriter*>(Writer.get()); b && b->Size() >= size_t(size)) return;
  Writer = std::make_shared<BufferedWriter>(Writer, size_t(size));
}

// The default hooks report success, so a delivery nobody overrides is ignored and playback goes
// on.
asio::awaitable<util::Error> Subscriber::OnVideoFrame(const VideoFrame&) { co_return util::Error(); }
asio::awaitable<util::Error> Subscriber::OnAudioFrame(const AudioFrame&) { co_return util::Error(); }
asio::awaitable<util::Error> Subscriber::OnVideoRTP(const VideoRTP&) { co_return util::Error(); }
asio::awaitable<util::Error> Subscriber::OnAudioRTP(const AudioRTP&) { co_return util::Error(); }
// Sends the packets one after another and stops at the first error, leaving the rest of the frame
// unsent.
asio::awaitable<util::Error> Subscriber::OnVideoRTPFrame(std::span<const VideoRTP> ps) {
  for (auto& p : ps) {
    if (auto err = co_await OnVideoRTP(p)) co_return err;
  }
  co_return util::Error();
}
asio::awaitable<util::Error> Subscriber::OnAudioRTPFrame(std::span<const AudioRTP> ps) {
  for (auto& p : ps) {
    if (auto err = co_await OnAudioRTP(p)) co_return err;
  }
  co_return util::Error();
}
asio::awaitable<util::Error> Subscriber::OnParamaterSets(const common::ParamaterSets&) { co_return util::Error(); }
asio::awaitable<util::Error> Subscriber::OnVideoDeConf(const VideoDeConf&) { co_return util::Error(); }
asio::awaitable<util::Error> Subscriber::OnAudioDeConf(const AudioDeConf&) { co_return util::Error(); }

asio::awaitable<util::Error> Subscriber::OnFLV(const FLVFrame& f) {
  if (!Writer) co_return util::Error();
  co_return co_await Writer->WriteBuffers(f.Buffers);
}

std::string Subscriber::MarshalJSON() const {
  // IOMembersJSON supplies members without the enclosing braces, so they are added before parsing.
  // The ordered type keeps members in insertion order.
  auto j = nlohmann::ordered_json::parse("{" + IOMembersJSON() + "}");
  auto c = GetConfig();
  nlohmann::ordered_json cfg;
  cfg["SubAudio"] = c.SubAudio;
  cfg["SubVideo"] = c.SubVideo;
  cfg["SubVideoArgName"] = c.SubVideoArgName;
  cfg["SubAudioArgName"] = c.SubAudioArgName;
  cfg["SubDataArgName"] = c.SubDataArgName;
  cfg["SubModeArgName"] = c.SubModeArgName;
  cfg["SubAudioTracks"] = c.SubAudioTracks;
  cfg["SubVideoTracks"] = c.SubVideoTracks;
  cfg["SubDataTracks"] = c.SubDataTracks;
  cfg["SubMode"] = c.SubMode;
  cfg["SyncMode"] = c.SyncMode;
  cfg["IFrameOnly"] = c.IFrameOnly;
  cfg["WaitTimeout"] = c.WaitTimeout.count();
  cfg["WriteBufferSize"] = c.WriteBufferSize;
  cfg["SecretArgName"] = c.SecretArgName;
  cfg["ExpireArgName"] = c.ExpireArgName;
  cfg["Internal"] = c.Internal;
  j["Config"] = std::move(cfg);
  // Invalid UTF-8, for example in a name, is replaced in the output; the default handler would
  // throw instead.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace engine
