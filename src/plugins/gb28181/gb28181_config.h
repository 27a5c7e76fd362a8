#pragma once
// GB28181Config: the settings of the GB28181 plugin, one field per configuration key (the key
// is the lower-cased field name; Port and Position are groups).
#include "plugins/gb28181/field_meta.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plugins::gb28181 {

using Duration = std::chrono::nanoseconds;

struct GB28181Config {
  struct PortConfig {
    std::string Sip = "udp:5060";
    std::string Media = "tcp:58200";

    template <class V>
    void visit(V& v) {
      v("Sip", Sip, FieldMeta{.def = "udp:5060"});
      v("Media", Media, FieldMeta{.def = "tcp:58200"});
    }
  };

  struct PositionConfig {
    bool AutoSubPosition = false;
    Duration Expires = std::chrono::seconds(3600);
    Duration Interval = std::chrono::seconds(6);

    template <class V>
    void visit(V& v) {
      v("AutoSubPosition", AutoSubPosition, FieldMeta{.def = "false", .desc = "是否自动订阅定位"});
      v("Expires", Expires, FieldMeta{.def = "3600s", .desc = "订阅周期"});
      v("Interval", Interval, FieldMeta{.def = "6s", .desc = "订阅间隔"});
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
  std::string DumpPath;
  std::vector<std::string> Ignores;
  PositionConfig Position;

  template <class V>
  void visit(V& v) {
    v("InviteMode", InviteMode, FieldMeta{.def = "1", .desc = "拉流模式", .enums = "0:手动拉流,1:预拉流,2:按需拉流"});
    v("InviteIDs", InviteIDs,
      FieldMeta{.def = "131,132", .desc = "允许邀请的设备类型（ 11～13位是设备类型编码）,逗号分割"});
    v("ListenAddr", ListenAddr, FieldMeta{.def = "0.0.0.0", .desc = "监听IP地址"});
    v("SipIP", SipIP, FieldMeta{.desc = "sip 服务IP地址"});
    v("SipPort", SipPort, FieldMeta{.def = "5060", .desc = "废弃，请使用 Port"});
    v("Serial", Serial, FieldMeta{.def = "34020000002000000001", .desc = "sip 服务 id"});
    v("Realm", Realm, FieldMeta{.def = "3402000000", .desc = "sip 服务域"});
    v("Username", Username, FieldMeta{.desc = "sip 服务账号"});
    v("Password", Password, FieldMeta{.desc = "sip 服务密码"});
    v("Port", Port, FieldMeta{});
    v("RegisterValidity", RegisterValidity, FieldMeta{.def = "3600s", .desc = "注册有效期"});
    v("HeartbeatInterval", HeartbeatInterval, FieldMeta{.def = "60s", .desc = "心跳间隔"});
    v("MediaIP", MediaIP, FieldMeta{.desc = "媒体服务IP地址"});
    v("MediaPort", MediaPort, FieldMeta{.def = "58200", .desc = "废弃，请使用 Port"});
    v("MediaNetwork", MediaNetwork, FieldMeta{.def = "tcp", .desc = "废弃，请使用 Port"});
    v("MediaPortMin", MediaPortMin, FieldMeta{.def = "58200", .desc = "废弃，请使用 Port"});
    v("MediaPortMax", MediaPortMax, FieldMeta{.def = "59200", .desc = "废弃，请使用 Port"});
    v("RemoveBanInterval", RemoveBanInterval, FieldMeta{.def = "600s", .desc = "移除禁止设备间隔"});
    v("DumpPath", DumpPath, FieldMeta{.desc = "dump PS流本地文件路径"});
    v("Ignores", Ignores, FieldMeta{.desc = "忽略的设备ID"});
    v("Position", Position, FieldMeta{});
  }

  // Applies the port specs of the Port group over the deprecated keys (first configuration,
  // steps 1 and 2). A spec that gives no port leaves the keys it would set unchanged.
  void ApplyPortSpecs();
  // True when the media transport is TCP ("tcp" in any case).
  bool IsMediaNetworkTCP() const;
  // True when registration is authenticated.
  bool AuthEnabled() const { return !Username.empty() || !Password.empty(); }
};

// Parses "proto:port" or "proto:a-b" (a < b): the ports, or none when the text gives none.
std::vector<uint16_t> ParsePortSpec(std::string_view spec, std::string* protocol = nullptr);

}  // namespace plugins::gb28181
