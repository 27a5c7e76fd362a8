#pragma once
// The settings records shared by the engine and its plugins. A plugin gains a capability by
// holding one of them as a member under the record's own name (`config::HTTP HTTP;`): the
// engine finds it through the plugin's visit() list.
#include "engine/config/field.h"
#include "engine/http/handler.h"

#include <atomic>
#include <shared_mutex>

namespace engine::http {
class Router;
}

namespace engine::config {

namespace asio = boost::asio;

// A reader-writer lock that a record can carry and still be copied (the copy gets its own).
class RWLock {
 public:
  RWLock() = default;
  RWLock(const RWLock&) {}
  RWLock& operator=(const RWLock&) { return *this; }
  std::shared_mutex& get() const { return mu_; }

 private:
  mutable std::shared_mutex mu_;
};

struct Publish {
  bool PubAudio = false;
  bool PubVideo = false;
  bool KickExist = false;
  Duration PublishTimeout{};
  Duration WaitCloseTimeout{};
  Duration DelayCloseTimeout{};
  Duration IdleTimeout{};
  Duration PauseTimeout{};
  Duration BufferTime{};
  Duration SpeedLimit{};
  std::string Key;
  std::string SecretArgName;
  std::string ExpireArgName;
  std::string RingSize;

  template <class V>
  void visit(V& v) {
    v("PubAudio", PubAudio, {.def = "true", .desc = "是否发布音频"});
    v("PubVideo", PubVideo, {.def = "true", .desc = "是否发布视频"});
    v("KickExist", KickExist, {.desc = "是否踢掉已经存在的发布者"});
    v("PublishTimeout", PublishTimeout, {.def = "10s", .desc = "发布无数据超时"});
    v("WaitCloseTimeout", WaitCloseTimeout, {.desc = "延迟自动关闭（等待重连）"});
    v("DelayCloseTimeout", DelayCloseTimeout, {.desc = "延迟自动关闭（无订阅时）"});
    v("IdleTimeout", IdleTimeout, {.desc = "空闲(无订阅)超时"});
    v("PauseTimeout", PauseTimeout, {.def = "30s", .desc = "暂停超时时间"});
    v("BufferTime", BufferTime, {.desc = "缓冲长度(单位：秒)，0代表取最近关键帧"});
    v("SpeedLimit", SpeedLimit, {.def = "500ms", .desc = "速度限制最大等待时间,0则不等待"});
    v("Key", Key, {.desc = "发布鉴权key", .secret = true});
    v("SecretArgName", SecretArgName, {.def = "secret", .desc = "发布鉴权参数名"});
    v("ExpireArgName", ExpireArgName, {.def = "expire", .desc = "发布鉴权失效时间参数名"});
    v("RingSize", RingSize, {.def = "256-1024", .desc = "缓冲范围"});
  }
  Publish GetPublishConfig() const { return *this; }
};

struct Subscribe {
  bool SubAudio = false;
  bool SubVideo = false;
  std::string SubVideoArgName;
  std::string SubAudioArgName;
  std::string SubDataArgName;
  std::string SubModeArgName;
  std::vector<std::string> SubAudioTracks;
  std::vector<std::string> SubVideoTracks;
  std::vector<std::string> SubDataTracks;
  int SubMode = 0;
  int SyncMode = 0;
  bool IFrameOnly = false;
  Duration WaitTimeout{};
  int WriteBufferSize = 0;
  std::string Key;
  std::string SecretArgName;
  std::string ExpireArgName;
  bool Internal = false;

  template <class V>
  void visit(V& v) {
    v("SubAudio", SubAudio, {.def = "true", .desc = "是否订阅音频"});
    v("SubVideo", SubVideo, {.def = "true", .desc = "是否订阅视频"});
    v("SubVideoArgName", SubVideoArgName, {.def = "vts", .desc = "定订阅的视频轨道参数名"});
    v("SubAudioArgName", SubAudioArgName, {.def = "ats", .desc = "指定订阅的音频轨道参数名"});
    v("SubDataArgName", SubDataArgName, {.def = "dts", .desc = "指定订阅的数据轨道参数名"});
    v("SubModeArgName", SubModeArgName, {.desc = "指定订阅的模式参数名"});
    v("SubAudioTracks", SubAudioTracks, {.desc = "指定订阅的音频轨道"});
    v("SubVideoTracks", SubVideoTracks, {.desc = "指定订阅的视频轨道"});
    v("SubDataTracks", SubDataTracks, {.desc = "指定订阅的数据轨道"});
    v("SubMode", SubMode,
      {.desc = "订阅模式", .enums = "0:实时模式,1:首屏后不进行追赶,2:从缓冲最大的关键帧开始播放,3:等待关键帧"});
    v("SyncMode", SyncMode, {.desc = "同步模式", .enums = "0:采用时间戳同步,1:采用写入时间同步"});
    v("IFrameOnly", IFrameOnly, {.desc = "只要关键帧"});
    v("WaitTimeout", WaitTimeout, {.def = "10s", .desc = "等待流超时时间"});
    v("WriteBufferSize", WriteBufferSize, {.desc = "写缓冲大小"});
    v("Key", Key, {.desc = "订阅鉴权key", .secret = true});
    v("SecretArgName", SecretArgName, {.def = "secret", .desc = "订阅鉴权参数名"});
    v("ExpireArgName", ExpireArgName, {.def = "expire", .desc = "订阅鉴权失效时间参数名"});
    v("Internal", Internal, {.desc = "是否内部订阅"});
  }
  Subscribe* GetSubscribeConfig() { return this; }
};

struct Pull {
  int RePull = 0;
  bool EnableRegexp = false;
  std::map<std::string, std::string> PullOnStart;
  std::map<std::string, std::string> PullOnSub;
  std::string Proxy;
  RWLock PullOnSubLocker;
  RWLock PullOnStartLocker;

  template <class V>
  void visit(V& v) {
    v("RePull", RePull, {.desc = "断开后自动重试次数,0:不重试,-1:无限重试"});
    v("EnableRegexp", EnableRegexp, {.desc = "是否启用正则表达式"});
    v("PullOnStart", PullOnStart, {.desc = "启动时拉流的列表", .key = "streamPath", .value = "url"});
    v("PullOnSub", PullOnSub, {.desc = "订阅时自动拉流的列表", .key = "streamPath", .value = "url"});
    v("Proxy", Proxy, {.desc = "代理地址"});
  }
  Pull* GetPullConfig() { return this; }
  // The URL to pull for a stream path, or empty.
  std::string CheckPullOnStart(std::string_view streamPath) const;
  std::string CheckPullOnSub(std::string_view streamPath) const;
};

struct Push {
  bool EnableRegexp = false;
  int RePush = 0;
  std::map<std::string, std::string> PushList;
  std::string Proxy;

  template <class V>
  void visit(V& v) {
    v("EnableRegexp", EnableRegexp, {.desc = "是否启用正则表达式"});
    v("RePush", RePush, {.desc = "断开后自动重试次数,0:不重试,-1:无限重试"});
    v("PushList", PushList, {.desc = "自动推流列表", .key = "streamPath", .value = "url"});
    v("Proxy", Proxy, {.desc = "代理地址"});
  }
  Push* GetPushConfig() { return this; }
  std::string CheckPush(std::string_view streamPath) const;
  void AddPush(std::string url, std::string streamPath);
};

// The lookup behind CheckPull*/CheckPush: an exact key, else (with regexps on) the first key
// that matches, its "$n" replaced by group n.
std::string LookupStreamURL(const std::map<std::string, std::string>& m, bool enableRegexp,
                            std::string_view streamPath);

struct HTTP {
  using Middleware = std::function<http::Handler(std::string_view path, http::Handler next)>;

  std::string ListenAddr;
  std::string ListenAddrTLS;
  std::string CertFile;
  std::string KeyFile;
  bool CORS = false;
  std::string UserName;
  std::string Password;
  Duration ReadTimeout{};
  Duration WriteTimeout{};
  Duration IdleTimeout{};

  template <class V>
  void visit(V& v) {
    v("ListenAddr", ListenAddr, {.desc = "监听地址"});
    v("ListenAddrTLS", ListenAddrTLS, {.desc = "监听地址HTTPS"});
    v("CertFile", CertFile, {.desc = "HTTPS证书文件"});
    v("KeyFile", KeyFile, {.desc = "HTTPS密钥文件"});
    v("CORS", CORS, {.def = "true", .desc = "是否自动添加CORS头"});
    v("UserName", UserName, {.desc = "基本身份认证用户名"});
    v("Password", Password, {.desc = "基本身份认证密码", .secret = true});
    v("ReadTimeout", ReadTimeout, {.desc = "读取超时"});
    v("WriteTimeout", WriteTimeout, {.desc = "写入超时"});
    v("IdleTimeout", IdleTimeout, {.desc = "空闲超时"});
  }

  HTTP* GetHTTPConfig() { return this; }
  // Registers h under path, wrapped in CORS, basic authentication and the middlewares.
  void Handle(std::string_view path, http::Handler h);
  void AddMiddleware(Middleware m) { middlewares_.push_back(std::move(m)); }
  // The router, made on first registration (null before).
  std::shared_ptr<http::Router> Router() const { return router_; }
  void ResetRouter();
  // Serves the registered handlers on ListenAddr and ListenAddrTLS until ctx ends; returns the
  // first error. Addresses equal to the engine's are left to the engine's listener.
  asio::awaitable<util::Error> Listen(util::Context ctx);

 private:
  std::shared_ptr<http::Router> router_;
  std::vector<Middleware> middlewares_;
};

struct TCP {
  std::string ListenAddr;
  std::string ListenAddrTLS;
  std::string CertFile;
  std::string KeyFile;
  int ListenNum = 0;
  bool NoDelay = false;

  template <class V>
  void visit(V& v) {
    v("ListenAddr", ListenAddr, {.desc = "监听地址，格式为ip:port，ip 可省略默认监听所有网卡"});
    v("ListenAddrTLS", ListenAddrTLS, {.desc = "监听地址，格式为ip:port，ip 可省略默认监听所有网卡"});
    v("CertFile", CertFile, {.desc = "证书文件"});
    v("KeyFile", KeyFile, {.desc = "私钥文件"});
    v("ListenNum", ListenNum, {.desc = "同时并行监听数量，0为CPU核心数量"});
    v("NoDelay", NoDelay, {.desc = "是否禁用Nagle算法"});
  }
};

struct Console {
  std::string Server;
  std::string Secret;
  std::string PublicAddr;
  std::string PublicAddrTLS;

  template <class V>
  void visit(V& v) {
    v("Server", Server, {.desc = "远程控制台地址"});
    v("Secret", Secret, {.desc = "远程控制台密钥", .secret = true});
    v("PublicAddr", PublicAddr, {.desc = "远程控制台公网地址"});
    v("PublicAddrTLS", PublicAddrTLS, {.desc = "远程控制台公网TLS地址"});
  }
};

struct Engine {
  config::Publish Publish;
  config::Subscribe Subscribe;
  config::HTTP HTTP;
  config::Console Console;
  bool EnableAVCC = false;
  bool EnableRTP = false;
  bool EnableSubEvent = false;
  bool EnableAuth = false;
  std::string LogLang;
  std::string LogLevel;
  int EventBusSize = 0;
  Duration PulseInterval{};
  bool DisableAll = false;
  int RTPReorderBufferLen = 0;
  int PoolSize = 0;
  // Opt-in engine log output: "stdout", "stderr" or a file path; empty writes nowhere.
  std::string LogOutput;
  // Files the replay API may open lie below this directory.
  std::string ReplayDir;

  template <class V>
  void visit(V& v) {
    v("Publish", Publish);
    v("Subscribe", Subscribe);
    v("HTTP", HTTP);
    v("Console", Console);
    v("EnableAVCC", EnableAVCC, {.def = "true", .desc = "启用AVCC格式，rtmp、http-flv协议使用"});
    v("EnableRTP", EnableRTP, {.def = "true", .desc = "启用RTP格式，rtsp、webrtc等协议使用"});
    v("EnableSubEvent", EnableSubEvent, {.def = "true", .desc = "启用订阅事件,禁用可以提高性能"});
    v("EnableAuth", EnableAuth, {.def = "true", .desc = "启用鉴权"});
    v("LogLang", LogLang, {.def = "zh", .desc = "日志语言", .enums = "zh:中文,en:英文"});
    v("LogLevel", LogLevel, {.def = "info", .enums = "trace:跟踪,debug:调试,info:信息,warn:警告,error:错误"});
    v("EventBusSize", EventBusSize, {.def = "10", .desc = "事件总线大小"});
    v("PulseInterval", PulseInterval, {.def = "5s", .desc = "心跳事件间隔"});
    v("DisableAll", DisableAll, {.desc = "禁用所有插件"});
    v("RTPReorderBufferLen", RTPReorderBufferLen, {.def = "50", .desc = "RTP重排序缓冲区长度"});
    v("PoolSize", PoolSize, {.desc = "内存池大小"});
    v("LogOutput", LogOutput, {.desc = "引擎日志输出：stdout、stderr或文件路径，空则不输出"});
    v("ReplayDir", ReplayDir, {.def = "dump", .desc = "回放文件目录"});
  }

  bool GetEnableReport() const { return enableReport; }
  const std::string& GetInstanceId() const { return instanceId; }
  // Makes this the record Global refers to, with a fresh router and the default addresses.
  void InitDefaultHttp();

  bool enableReport = false;
  std::string instanceId;
};

// The engine's record (set by InitDefaultHttp); the config package reads LogLang from it.
extern Engine* Global;
// True when messages should be Chinese (Global's LogLang is "zh", or no engine yet).
bool LangZh();

}  // namespace engine::config
