#pragma once
// The HTTP handler contract shared by the engine, its plugins and the driver's HTTP service:
// a handler is a coroutine over a parsed request and a response writer. No Beast here; the
// server (server.h) adapts Beast to these types.
#include "engine/util/context.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace engine::http {

namespace asio = boost::asio;

// Header fields; names compare without regard to case.
class Headers {
 public:
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Native;  // the server's connection, for handlers that take it over (WebSocket)

struct Request {
  std::string Method;
  std::string Target;    // the raw request target: path and query
  std::string Path;      // the decoded URL path
  std::string RawQuery;  // after "?", undecoded
  Headers Header;
  std::string Body;
  std::string RemoteAddr;  // "ip:port"
  bool TLS = false;
  // Ends when the server stops or the connection is closed.
  util::Context Ctx = util::Context::Background();
  // Router parameters: ":name" segments and the "*name" rest of the path.
  std::map<std::string, std::string> Params;
  Native* native = nullptr;

  // The first value of a query parameter, decoded; empty when absent.
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  // Credentials of an "Authorization: Basic" header.
  bool BasicAuth(std::string& user, std::string& password) const;
  // Replaces Target and re-derives Path and RawQuery from it.
  void SetTarget(std::string target);
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // The status of the reply; the first call wins, later ones are ignored.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body; it leaves when the handler returns or at Flush.
  virtual void Write(std::string_view data) = 0;
  // Sends what is written so far (headers first; the reply becomes chunked). An error means the
  // client has gone.
  virtual asio::awaitable<util::Error> Flush() = 0;
  virtual int Status() const = 0;
  // True once the handler took the connection over (see native.h); nothing more is written.
  virtual bool Hijacked() const { return false; }
};

using Handler = std::function<asio::awaitable<void>(ResponseWriter&, Request&)>;

// Replies with the standard plain-text error: the message and a line feed.
void Error(ResponseWriter& w, std::string_view message, int status);

// Decodes %XX escapes (and "+" as blank when plus_as_space).
std::string Unescape(std::string_view s, bool plus_as_space);

}  // namespace engine::http
