#pragma once
// RTMPConfig: the RTMP plugin ("RTMP", section "rtmp"). Its TCP listener (default ":1935")
// serves publishers (ffmpeg, OBS: rtmp://host:port/<app>/<name> publishes the stream path
// <app>/<name>) and players of the same URL; RTMPPuller and RTMPPusher fetch from or send to
// another RTMP server through the engine's pull and push loops (pullonstart, pullonsub,
// pushlist, or the API).
#include "engine/config/settings.h"
#include "engine/plugin.h"
#include "engine/pull_push.h"

namespace plugins::rtmp {

namespace asio = boost::asio;

struct RTMPConfig : engine::PluginConfig {
  engine::config::TCP TCP;
  engine::config::Publish Publish;
  engine::config::Subscribe Subscribe;
  engine::config::Pull Pull;
  engine::config::Push Push;
  int ChunkSize = 0;
  // The FLV plugin's slow-viewer policy, with the same defaults.
  int MaxQueue = 0;
  engine::config::Duration DropTimeout{};
  int SendBuffer = 0;

  template <class V>
  void visit(V& v) {
    v("TCP", TCP);
    v("Publish", Publish);
    v("Subscribe", Subscribe);
    v("Pull", Pull);
    v("Push", Push);
    v("ChunkSize", ChunkSize, {.def = "65535", .desc = "分片大小"});
    v("MaxQueue", MaxQueue, {.def = "2097152", .desc = "发送队列上限(字节)，超出后跳到下一个关键帧"});
    v("DropTimeout", DropTimeout, {.def = "10s", .desc = "发送缓冲持续占满超过该时长则断开观看者"});
    v("SendBuffer", SendBuffer, {.desc = "观看者连接的系统发送缓冲大小(字节)，0为系统默认"});
  }

  void OnEvent(const engine::Event& e) override;
  asio::awaitable<void> ServeTCP(std::shared_ptr<engine::config::TCPConn> conn) override;
  bool OnListenError(const std::string& addr, const engine::util::Error& err) override;
};

class RTMPPuller : public engine::Puller {
 public:
  ~RTMPPuller() override;
  asio::awaitable<engine::util::Error> Connect() override;
  asio::awaitable<engine::util::Error> Pull() override;
  void Disconnect() override;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

class RTMPPusher : public engine::Pusher {
 public:
  ~RTMPPusher() override;
  asio::awaitable<engine::util::Error> Connect() override;
  asio::awaitable<engine::util::Error> Push() override;
  void Disconnect() override;
  asio::awaitable<engine::util::Error> OnFLV(const engine::FLVFrame& f) override;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

RTMPConfig& Config();
// Installs the plugin with its defaults (listen ":1935"); idempotent.
engine::Plugin* InstallRTMPPlugin();

}  // namespace plugins::rtmp
