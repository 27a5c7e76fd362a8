#pragma once
// RTSPPuller and RTSPPusher: the RTSP client of the engine's pull and push loops (pullonstart,
// pullonsub, pushlist). A puller DESCRIBEs a remote stream, SETs UP its tracks over TCP
// interleaved and PLAYs them into its publisher's tracks as RTP; a pusher ANNOUNCEs its
// subscriber's tracks, RECORDs and sends their RTP form interleaved. One connection per attempt
// of the loop; its socket work runs on the connection's strand.
#include "engine/plugin.h"
#include "engine/pull_push.h"
#include "plugins/rtsp/auth.h"

#include <memory>

namespace plugins::rtsp {

namespace asio = boost::asio;

class RTPWriter;

class RTSPPuller : public engine::Puller {
 public:
  ~RTSPPuller() override;
  // Credentials for a 401, given apart from the URL so that the URL can be logged and listed.
  void SetCredentials(Credentials who) { who_ = std::move(who); }
  asio::awaitable<engine::util::Error> Connect() override;
  asio::awaitable<engine::util::Error> Pull() override;
  void Disconnect() override;

  struct State;

 private:
  std::shared_ptr<State> st_;
  Credentials who_;
};

class RTSPPusher : public engine::Pusher {
 public:
  ~RTSPPusher() override;
  void SetCredentials(Credentials who) { who_ = std::move(who); }
  asio::awaitable<engine::util::Error> Connect() override;
  asio::awaitable<engine::util::Error> Push() override;
  void Disconnect() override;
  asio::awaitable<engine::util::Error> OnVideoRTPFrame(std::span<const engine::VideoRTP> ps) override;
  asio::awaitable<engine::util::Error> OnAudioRTPFrame(std::span<const engine::AudioRTP> ps) override;

  struct State;

 private:
  std::shared_ptr<State> st_;
  Credentials who_;
};

// Starts pulling url into path, or pushing path to url, through the engine's loops; credentials
// in the URL are taken out of it first.
void StartRTSPPull(engine::Plugin& p, const std::string& path, const std::string& url);
void StartRTSPPush(engine::Plugin& p, const std::string& path, const std::string& url);

}  // namespace plugins::rtsp
