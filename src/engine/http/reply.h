#pragma once
// The reply envelope of every engine and plugin API: ReturnValue / ReturnError /
// ReturnFetchValue choose plain text, JSON, YAML or server-sent events from the query
// ("format", "interval") and the Accept header.
#include "engine/http/handler.h"

#include <nlohmann/json_fwd.hpp>

namespace engine::http {

using Json = nlohmann::ordered_json;
// Produces the value to send; called once, or once per interval for server-sent events.
using Fetch = std::function<asio::awaitable<Json>()>;

// {"code","msg"} as JSON when format=json (status 200); otherwise the message as plain text
// with the status of the code (0→200, 304→304, 4040-4049→404, other <5001→400, else 500).
void ReturnError(int code, std::string_view message, ResponseWriter& w, const Request& r);
asio::awaitable<void> ReturnValue(Json value, ResponseWriter& w, Request& r);
asio::awaitable<void> ReturnFetchValue(Fetch fetch, ResponseWriter& w, Request& r);

// The HTTP status ReturnError uses for a code.
int StatusOfCode(int code);

// JSON text as the standard encoder writes it: <, > and & escaped, a line feed at the end.
std::string EncodeJSON(const Json& v);
// YAML text of a JSON value (block style, keys in order).
std::string EncodeYAML(const Json& v);

// Server-sent events over a response: every write is one "data: ...\n\n" event, flushed.
class SSE {
 public:
  SSE(ResponseWriter& w, util::Context ctx);
  asio::awaitable<util::Error> Write(std::string_view data);
  asio::awaitable<util::Error> WriteJSON(const Json& v);
  asio::awaitable<util::Error> WriteYAML(const Json& v);

 private:
  ResponseWriter& w_;
  util::Context ctx_;
};

}  // namespace engine::http
