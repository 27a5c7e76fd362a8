#pragma once
// The connection side of an FLV viewer: takes the request's connection over, answers it as
// HTTP-FLV or WebSocket-FLV and plays the stream onto it until either side ends.
#include "engine/plugin.h"

#include <chrono>
#include <string>

namespace plugins::flv {

namespace asio = boost::asio;

struct ViewerSettings {
  std::string streamPath;
  size_t maxQueue = 2 << 20;
  std::chrono::nanoseconds dropAfter = std::chrono::seconds(10);
  int sendBuffer = 0;  // SO_SNDBUF of viewer sockets, 0: the system's
};

asio::awaitable<void> ServeViewer(engine::Plugin& plugin, ViewerSettings s, engine::http::ResponseWriter& w,
                                  engine::http::Request& r);

}  // namespace plugins::flv
