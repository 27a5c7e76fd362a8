// The engine's HTTP API over streams, pullers, pushers and subscribers.
#include "engine/engine.h"
#include "engine/http/reply.h"
#include "engine/pull_push.h"
#include "engine/stream.h"

#include <nlohmann/json.hpp>

namespace engine {

namespace {
using ApiJson = nlohmann::ordered_json;

template <class M>
ApiJson RegistryList(M& registry) {
  ApiJson out = ApiJson::array();
  // MarshalJSON gives text; parsing it nests each entry as an object instead of a quoted string.
  // An empty registry yields [], and text that is not JSON makes parse throw.
  for (auto& [key, io] : registry.Snapshot()) out.push_back(ApiJson::parse(io->MarshalJSON()));
  return out;
}

// The registry is read when the coroutine runs, not when the handler builds its fetch callable, so
// each run lists the entries of that moment.
asio::awaitable<ApiJson> FetchPullers() { co_return RegistryList(Pullers()); }
asio::awaitable<ApiJson> FetchPushers() { co_return RegistryList(Pushers()); }
}  // namespace

std::string StreamSummariesJSON() {
  ApiJson out = ApiJson::array();
  AllStreams().Range([&](const std::string&, const std::shared_ptr<Stream>& s) {
    out.push_back(ApiJson::parse(s->Summary().MarshalJSON()));
  });
  // Bytes that are not valid UTF-8 are replaced with U+FFFD; the default handler would throw and
  // lose the whole list over one bad string.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<void> GlobalConfig::API_stream(http::ResponseWriter& w, http::Request& r) {
  std::string path = r.Query("streamPath");
  if (path.empty()) {
    http::ReturnError(4041, "no streamPath", w, r);
    co_return;
  }
  // The shared_ptr keeps the stream alive while it is marshalled, even if it closes and leaves the
  // registry meanwhile.
  auto s = AllStreams().Get(path);
  if (!s) {
    http::ReturnError(4041, "no such stream", w, r);
    co_return;
  }
  http::Json value = ApiJson::parse(s->MarshalJSON());
  co_await http::ReturnValue(std::move(value), w, r);
}

asio::awaitable<void> GlobalConfig::API_closeStream(http::ResponseWriter& w, http::Request& r) {
  std::string path = r.Query("streamPath");
  if (path.empty()) {
    http::ReturnError(4041, "no streamPath", w, r);
    co_return;
  }
  auto s = AllStreams().Get(path);
  if (!s) {
    http::ReturnError(4041, "no such stream", w, r);
    co_return;
  }
  // The ok below is sent without checking that the stream has reached Closed.
  s->Close();
  http::ReturnError(0, "ok", w, r);
}

asio::awaitable<void> GlobalConfig::API_list_pull(http::ResponseWriter& w, http::Request& r) {
  http::Fetch fetch = [] { return FetchPullers(); };
  co_await http::ReturnFetchValue(std::move(fetch), w, r);
}

asio::awaitable<void> GlobalConfig::API_list_push(http::ResponseWriter& w, http::Request& r) {
  http::Fetch fetch = [] { return FetchPushers(); };
  co_await http::ReturnFetchValue(std::move(fetch), w, r);
}

asio::awaitable<void> GlobalConfig::API_stop_push(http::ResponseWriter& w, http::Request& r) {
  // A missing url has no check of its own: whatever Query gives is looked up, and no match answers
  // 4043.
  auto p = Pushers().Get(r.Query("url"));
  if (!p) {
    http::ReturnError(4043, "no such pusher", w, r);
    co_return;
  }
  (*p)->Stop({log::Str("reason", "stop by api")});
  http::ReturnError(0, "ok", w, r);
}

asio::awaitable<void> GlobalConfig::API_stop_subscribe(http::ResponseWriter& w, http::Request& r) {
  auto s = AllStreams().Get(r.Query("streamPath"));
  if (!s) {
    http::ReturnError(4041, "no such stream", w, r);
    co_return;
  }
  // The id is looked up within this one stream, so 4041 means the stream was not found and 4044
  // that it has no such subscriber.
  auto sub = s->Subscribers.Find(r.Query("id"));
  if (!sub) {
    http::ReturnError(4044, "no such subscriber", w, r);
    co_return;
  }
  sub->Stop({log::Str("reason", "stop by api")});
  http::ReturnError(0, "ok", w, r);
}

}  // namespace engine
