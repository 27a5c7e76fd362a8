#pragma once
// GB28181Config: the GB28181 plugin's engine record. Its fields are the settings, one per
// configuration key (the lower-cased field name; Port and Position are groups); it receives the
// engine's events and serves the plugin's HTTP API, both handed to the running GB28181Plugin.
#include "engine/plugin.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace plugins::gb28181 {

using Duration = std::chrono::nanoseconds;
namespace asio = boost::asio;
namespace http = engine::http;

class GB28181Plugin;
struct GB28181PluginOptions;

struct GB28181Config : engine::PluginConfig {
  struct PortConfig {
    std::string Sip = "udp:5060";
    std::string Media = "tcp:58200";

    template <class V>
    void visit(V& v) {
      v("Sip", Sip, {.def = "udp:5060"});
      v("Media", Media, {.def = "tcp:58200"});
    }
  };

  struct PositionConfig {
    bool AutoSubPosition = false;
    Duration Expires = std::chrono::seconds(3600);
    Duration Interval = std::chrono::seconds(6);

    template <class V>
    void visit(V& v) {
      v("AutoSubPosition", AutoSubPosition, {.def = "false", .desc = "是否自动订阅定位"});
      v("Expires", Expires, {.def = "3600s", .desc = "订阅周期"});
      v("Interval", Interval, {.def = "6s", .desc = "订阅间隔"});
    }
  };

  int InviteMode = 1;
  std::string InviteIDs = "131,132";
  std::string ListenAddr = "0.0.0.0";
  std::string SipIP;
  uint16_t SipPort = 5060;
  std::string Serial = "34020000002000000001";
  std::string Realm = "3402000000";
  std::string Username;
  std::string Password;
  PortConfig Port;
  Duration RegisterValidity = std::chrono::seconds(3600);
  Duration HeartbeatInterval = std::chrono::seconds(60);
  std::string MediaIP;
  uint16_t MediaPort = 58200;
  std::string MediaNetwork = "tcp";
  uint16_t MediaPortMin = 58200;
  uint16_t MediaPortMax = 59200;
  Duration RemoveBanInterval = std::chrono::seconds(600);
  // A device that only rings is cancelled after this; the invite then ends with 408.
  Duration InviteTimeout = std::chrono::seconds(30);
  std::string DumpPath;
  std::vector<std::string> Ignores;
  PositionConfig Position;
  std::string PublicIPService;

  template <class V>
  void visit(V& v) {
    v("InviteMode", InviteMode, {.def = "1", .desc = "拉流模式", .enums = "0:手动拉流,1:预拉流,2:按需拉流"});
    v("InviteIDs", InviteIDs,
      {.def = "131,132", .desc = "允许邀请的设备类型（ 11～13位是设备类型编码）,逗号分割"});
    v("ListenAddr", ListenAddr, {.def = "0.0.0.0", .desc = "监听IP地址"});
    v("SipIP", SipIP, {.desc = "sip 服务IP地址"});
    v("SipPort", SipPort, {.def = "5060", .desc = "废弃，请使用 Port"});
    v("Serial", Serial, {.def = "34020000002000000001", .desc = "sip 服务 id"});
    v("Realm", Realm, {.def = "3402000000", .desc = "sip 服务域"});
    v("Username", Username, {.desc = "sip 服务账号"});
    v("Password", Password, {.desc = "sip 服务密码", .secret = true});
    v("Port", Port);
    v("RegisterValidity", RegisterValidity, {.def = "3600s", .desc = "注册有效期"});
    v("HeartbeatInterval", HeartbeatInterval, {.def = "60s", .desc = "心跳间隔"});
    v("MediaIP", MediaIP, {.desc = "媒体服务IP地址"});
    v("MediaPort", MediaPort, {.def = "58200", .desc = "废弃，请使用 Port"});
    v("MediaNetwork", MediaNetwork, {.def = "tcp", .desc = "废弃，请使用 Port"});
    v("MediaPortMin", MediaPortMin, {.def = "58200", .desc = "废弃，请使用 Port"});
    v("MediaPortMax", MediaPortMax, {.def = "59200", .desc = "废弃，请使用 Port"});
    v("RemoveBanInterval", RemoveBanInterval, {.def = "600s", .desc = "移除禁止设备间隔"});
    v("InviteTimeout", InviteTimeout, {.def = "30s", .desc = "拉流应答超时"});
    v("DumpPath", DumpPath, {.desc = "dump PS流本地文件路径"});
    v("Ignores", Ignores, {.desc = "忽略的设备ID"});
    v("Position", Position);
    v("PublicIPService", PublicIPService, {.desc = "公网IP查询服务(http地址，应答正文为IP)，为空则不查询"});
  }

  // Applies the port settings of the Port group over the deprecated keys (the first
  // configuration's opening steps). A setting that gives no port leaves the keys it would set unchanged.
  void ApplyPortSettings();
  // True when the media transport is TCP ("tcp" in any case).
  bool IsMediaNetworkTCP() const;
  // True when registration is authenticated.
  bool AuthEnabled() const { return !Username.empty() || !Password.empty(); }

  // Engine side: FirstConfig starts the plugin; InvitePublish, SEpublish and SEclose reach it.
  void OnEvent(const engine::Event& e) override;
  std::vector<engine::API> APIs() override;

  asio::awaitable<void> API_list(http::ResponseWriter& w, http::Request& r);
  asio::awaitable<void> API_records(http::ResponseWriter& w, http::Request& r);
  asio::awaitable<void> API_control(http::ResponseWriter& w, http::Request& r);
  asio::awaitable<void> API_ptz(http::ResponseWriter& w, http::Request& r);
  asio::awaitable<void> API_invite(http::ResponseWriter& w, http::Request& r);
  asio::awaitable<void> API_bye(http::ResponseWriter& w, http::Request& r);
  asio::awaitable<void> API_play_pause(http::ResponseWriter& w, http::Request& r);
  asio::awaitable<void> API_play_resume(http::ResponseWriter& w, http::Request& r);
  asio::awaitable<void> API_play_seek(http::ResponseWriter& w, http::Request& r);
  asio::awaitable<void> API_play_forward(http::ResponseWriter& w, http::Request& r);
  asio::awaitable<void> API_position(http::ResponseWriter& w, http::Request& r);
  asio::awaitable<void> API_get_position(http::ResponseWriter& w, http::Request& r);

  // Applied to the plugin's options when it starts (the launcher sets the media receiver here).
  void SetOptionsHook(std::function<void(GB28181PluginOptions&)> hook);
  // The running plugin, none before FirstConfig and after Shutdown.
  std::shared_ptr<GB28181Plugin> Runtime() const;
  // Stops the running plugin: its SIP agent and every task it started.
  asio::awaitable<void> Shutdown();

 private:
  // Run-time state, not settings: copies of the record (the engine's reset copy, the plugin's
  // snapshot) start without it.
  struct RuntimeSlot {
    RuntimeSlot() = default;
    RuntimeSlot(const RuntimeSlot&) {}
    RuntimeSlot& operator=(const RuntimeSlot&) { return *this; }
    mutable std::mutex mu;
    std::shared_ptr<GB28181Plugin> plugin;
    std::function<void(GB28181PluginOptions&)> hook;
  };
  void Start();
  RuntimeSlot rt_;
};

// Parses "proto:port" or "proto:a-b" (a < b): the ports, or none when the text gives none.
std::vector<uint16_t> ParsePortSetting(std::string_view text, std::string* protocol = nullptr);

}  // namespace plugins::gb28181
