#pragma once
// RTSPConfig: the RTSP plugin ("RTSP", section "rtsp"). Its TCP listener (default ":554") serves
// players of rtsp://host:port/<stream path> (RTP over the RTSP connection, or over UDP from the
// shared RTP/RTCP ports udpaddr/udpaddrrtcp) and publishers that ANNOUNCE and RECORD a stream
// path over the RTSP connection.
#include "engine/config/settings.h"
#include "engine/plugin.h"
#include "engine/pull_push.h"

#include <memory>

namespace plugins::rtsp {

namespace asio = boost::asio;

class UDPPorts;

struct RTSPConfig : engine::PluginConfig {
  engine::config::TCP TCP;
  engine::config::Publish Publish;
  engine::config::Subscribe Subscribe;
  engine::config::Pull Pull;
  engine::config::Push Push;
  std::string UdpAddr;
  std::string UdpAddrRTCP;
  engine::config::Duration Timeout{};
  // The FLV plugin's slow-viewer policy for RTP over the RTSP connection, with its defaults.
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
    v("UdpAddr", UdpAddr, {.def = ":8000", .desc = "UDP方式RTP端口"});
    v("UdpAddrRTCP", UdpAddrRTCP, {.def = ":8001", .desc = "UDP方式RTCP端口"});
    v("Timeout", Timeout, {.def = "60s", .desc = "会话超时时间，期间没有请求或RTCP则断开"});
    v("MaxQueue", MaxQueue, {.def = "2097152", .desc = "发送队列上限(字节)，超出后跳到下一个关键帧"});
    v("DropTimeout", DropTimeout, {.def = "10s", .desc = "发送缓冲持续占满超过该时长则断开观看者"});
    v("SendBuffer", SendBuffer, {.desc = "观看者连接的系统发送缓冲大小(字节)，0为系统默认"});
  }

  void OnEvent(const engine::Event& e) override;
  asio::awaitable<void> ServeTCP(std::shared_ptr<engine::config::TCPConn> conn) override;
  bool OnListenError(const std::string& addr, const engine::util::Error& err) override;

  // The shared UDP ports, once open (nullptr before, or when they could not be opened).
  std::shared_ptr<UDPPorts> Ports() const;
};

RTSPConfig& Config();
// Installs the plugin with its defaults (listen ":554"); idempotent.
engine::Plugin* InstallRTSPPlugin();

}  // namespace plugins::rtsp
