#pragma once
// The connection under a request, for handlers that take it over (a WebSocket upgrade). Such a
// handler sets `hijacked`, uses the stream until it returns, and the server then drops the
// connection without writing anything.
#include "engine/http/handler.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <functional>

namespace engine::http {

// Runs task from now on as the connection's session, on ex: in the server's session group (a
// stop waits for it) and in the connection's place under the server's cap. The handler that
// hands its connection over so returns at once, and the request's session with it.
using Detach = std::function<void(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task)>;

struct Native {
  boost::beast::tcp_stream* plain = nullptr;
  boost::beast::ssl_stream<boost::beast::tcp_stream>* tls = nullptr;
  boost::beast::http::request<boost::beast::http::string_body>* request = nullptr;
  boost::beast::flat_buffer* buffer = nullptr;
  bool hijacked = false;
  // Plain connections only. A detached task keeps nothing of the request's session: it takes
  // the request it needs, and `connection`, which ends when the server stops (the request's own
  // context ends as soon as the handler returns).
  const Detach* detach = nullptr;
  util::Context connection = util::Context::Background();
};

}  // namespace engine::http
