#pragma once
// Session: one accepted RTSP connection of the server, from its first request to its end. Its
// coroutine owns the connection: it reads requests and interleaved frames, answers, and keeps
// the player (PLAY) or the publisher (ANNOUNCE/RECORD) the client set up. It runs on the
// connection's strand; the player's playback runs on a strand nested in it.
#include "engine/plugin.h"
#include "plugins/rtsp/rtsp_config.h"

#include <boost/asio/ip/tcp.hpp>

namespace plugins::rtsp {

asio::awaitable<void> ServeSession(RTSPConfig& cfg, engine::Plugin& p, std::shared_ptr<asio::ip::tcp::socket> sock,
                                   std::string remote);

}  // namespace plugins::rtsp
