#pragma once
// FLVConfig: the HTTP-FLV and WebSocket-FLV output plugin ("FLV", served under /flv/). A GET of
// /flv/<stream path>.flv plays the stream as chunked HTTP-FLV; the same request with
// "Upgrade: websocket" plays it as WebSocket-FLV, one binary message per tag.
#include "engine/plugin.h"

namespace plugins::flv {

namespace asio = boost::asio;

struct FLVConfig : engine::PluginConfig {
  engine::config::HTTP HTTP;
  engine::config::Subscribe Subscribe;
  // Bytes a viewer may have queued behind a full socket before it skips to the next key frame.
  int MaxQueue = 0;
  // How long a viewer's socket may stay full before the viewer is dropped.
  engine::config::Duration DropTimeout{};
  // The kernel send buffer of a viewer's socket (bytes); 0 leaves the system's default.
  int SendBuffer = 0;

  template <class V>
  void visit(V& v) {
    v("HTTP", HTTP);
    v("Subscribe", Subscribe);
    v("MaxQueue", MaxQueue, {.def = "2097152", .desc = "发送队列上限(字节)，超出后跳到下一个关键帧"});
    v("DropTimeout", DropTimeout, {.def = "10s", .desc = "发送缓冲持续占满超过该时长则断开观看者"});
    v("SendBuffer", SendBuffer, {.desc = "观看者连接的系统发送缓冲大小(字节)，0为系统默认"});
  }

  std::vector<engine::API> APIs() override;
  asio::awaitable<void> ServeHTTP(engine::http::ResponseWriter& w, engine::http::Request& r);
};

// The stream path of a request: the URL path without its leading slashes and its ".flv"
// extension, with the query appended ("//DEV/CHAN.flv", "a=1" → "DEV/CHAN?a=1").
std::string StreamPathOf(std::string_view path, std::string_view rawQuery);

// The plugin record the engine installed (null before InstallPlugin).
engine::Plugin* FLVPlugin();
FLVConfig& Config();

}  // namespace plugins::flv
