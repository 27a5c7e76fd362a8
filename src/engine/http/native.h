#pragma once
// The connection under a request, for handlers that take it over (a WebSocket upgrade). Such a
// handler sets `hijacked`, uses the stream until it returns, and the server then drops the
// connection without writing anything.
#include "engine/http/handler.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace engine::http {

struct Native {
  boost::beast::tcp_stream* plain = nullptr;
  boost::beast::ssl_stream<boost::beast::tcp_stream>* tls = nullptr;
  boost::beast::http::request<boost::beast::http::string_body>* request = nullptr;
  boost::beast::flat_buffer* buffer = nullptr;
  bool hijacked = false;
};

}  // namespace engine::http
