/*
 * Sends JSON requests to an HTTP service and returns the decoded reply or an error. The resource
 * methods build a path and pass it to Call, which refreshes the access token, sends the request
 * and checks the status; Send makes one connection per request. The token and its expiry are
 * shared by concurrent calls under mu_, which is not held across a co_await. A failed refresh is
 * logged and not returned, so the call goes on with the token held so far.
 */
#include "sdk/api/client.h"

#include "engine/util/resolve.h"
#include "engine/util/text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

namespace sdk::api {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// Makes an awaited operation return its error code as the first tuple element instead of throwing.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Go's url.PathEscape: ids and table names stay one path segment whatever they hold.
std::string PathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // These characters are legal inside a path segment and stay as they are, while a slash is
    // escaped: "a/b:c" becomes "a%2Fb:c".
    if (Unreserved(c) || std::string_view("$&+:=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Invalid UTF-8 in a string is replaced by U+FFFD; the default handler would throw out of the
// calling coroutine.
std::string Encode(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Result<Json> Decode(std::string_view body) {
  // A blank body is a success with a null value, as in a 204 reply. The converters below accept
  // that null.
  if (engine::util::TrimSpace(body).empty()) return Json();
  try {
    return Json::parse(body);
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
}

// "Get", "Post", ...: the method as the error texts name it.
std::string MethodWord(const std::string& m) {
  std::string w;
  // The first letter stays and the rest is lowered: "DELETE" becomes "Delete".
  for (size_t i = 0; i < m.size(); ++i) w += i ? static_cast<char>(std::tolower(m[i])) : m[i];
  return w;
}

Error Fail(const std::string& where, const beast::error_code& ec) {
  return Error(fmt::format("{}: {}", where, ec.message()));
}

// Passes a failed result through unchanged, and turns a JSON type mismatch inside conv into an
// error, so conv may use get without checks of its own.
template <class T>
Result<T> As(const Result<Json>& r, T (*conv)(const Json&)) {
  if (!r) return r.error();
  try {
    return conv(*r);
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
}

// A missing key and an explicit null both read as empty. A value of another type throws, so
// callers need a handler for Json::exception, which As and RefreshToken have.
std::string Text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? std::string() : it->get<std::string>();
}

// Same rules as Text, with 0 for a missing or null value.
int64_t Int(const Json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? 0 : it->get<int64_t>();
}

std::vector<RealTimeData> ToLatest(const Json& j) {
  std::vector<RealTimeData> out;
  if (j.is_null()) return out;
  for (const auto& e : j) {
    RealTimeData d;
    d.tagId = Text(e, "tagId");
    d.uid = Text(e, "uid");
    d.time = Int(e, "time");
    // The value is kept as raw JSON because its type may differ from tag to tag; without the key,
    // d.value keeps its default.
    if (auto it = e.find("value"); it != e.end()) d.value = *it;
    out.push_back(std::move(d));
  }
  return out;
}

// Unpacks results, then series, then rows. A missing or null level gives an empty list there, and
// a result without series is still added, so positions in q.results match those in the reply.
QueryData ToQuery(const Json& j) {
  QueryData q;
  // contains comes first because operator[] on a const object must not be given a missing key.
  if (j.is_null() || !j.contains("results") || j["results"].is_null()) return q;
  for (const auto& r : j["results"]) {
    Results res;
    if (r.contains("series") && !r["series"].is_null()) {
      for (const auto& s : r["series"]) {
        Series se;
        se.name = Text(s, "name");
        if (s.contains("columns") && !s["columns"].is_null()) se.columns = s["columns"].get<std::vector<std::string>>();
        if (s.contains("values") && !s["values"].is_null()) {
          // Cells stay raw JSON, since one row can mix numbers, strings and nulls.
          for (const auto& row : s["values"]) se.values.push_back(row.get<std::vector<Json>>());
        }
        res.series.push_back(std::move(se));
      }
    }
    q.results.push_back(std::move(res));
  }
  return q;
}

}  // namespace

// Form-style escaping for query values, in which a space becomes a plus sign: "a b&c" gives
// "a+b%26c". PathEscape differs in writing a space as %20 and in keeping some reserved characters.
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Client::Client(std::string protocol, const std::string& host, int port, std::string project_id, std::string ak,
               std::string sk, std::shared_ptr<logger::Logger> log)
    : protocol_(std::move(protocol)),
      hostname_(host),
      port_(std::to_string(port)),
      project_(std::move(project_id)),
      ak_(std::move(ak)),
      sk_(std::move(sk)),
      log_(std::move(log)),
      now_([] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
      }) {
  // A colon in the host means an IPv6 literal, which needs brackets before a port: "::1" with port
  // 80 gives "[::1]:80". hostname_ keeps the bare form for the resolver.
  host_ = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

// Runs one request on a new connection. An HTTP status of any value counts as success here and is
// left to the caller; errors are failures to resolve, connect, write or read.
asio::awaitable<Result<Client::Reply>> Client::Send(Request req) {
  // The error names the resource without its query: the token request carries the secret there.
  auto where = fmt::format("{} \"{}://{}{}\"", MethodWord(req.method), protocol_, host_,
                           req.target.substr(0, req.target.find('?')));
  auto ex = co_await asio::this_coro::executor;
  // The deadline counts from here: a hanging name server uses it up too.
  const auto deadline = std::chrono::steady_clock::now() + req.timeout;
  auto [rec, endpoints] = co_await engine::util::ResolveWithin(hostname_, port_, req.timeout);
  if (rec) co_return Fail(where, rec);
  beast::tcp_stream stream(ex);
  // An absolute deadline set once covers the connect, the write and the read together, so a slow
  // step leaves less time for the next.
  stream.expires_at(deadline);
  auto [cec, ep] = co_await stream.async_connect(endpoints, kAwait);
  if (cec) co_return Fail(where, cec);

  http::request<http::string_body> r{http::string_to_verb(req.method), req.target, 11};
  r.set(http::field::host, host_);
  r.set(http::field::content_type, "application/json");
  if (req.token) {
    // The lock lasts just for the copy of the token into the header. It must be released before
    // the awaits below, because the coroutine could resume on another thread.
    std::lock_guard lk(mu_);
    r.set(http::field::authorization, token_);
  }
  r.set("x-request-project", req.project);
  if (req.method == "POST") r.set("Request-Type", "service");
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    r.body() = std::move(req.body);
    // Sets Content-Length from the body, so it has to follow the assignment above. POST and PUT
    // come here with an empty body too, and then state a length of 0.
    r.prepare_payload();
  }
  auto [wec, wn] = co_await http::async_write(stream, r, kAwait);
  if (wec) co_return Fail(where, wec);

  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // Replies over 64 MiB fail as a read error instead of growing the buffer further.
  parser.body_limit(64 << 20);
  auto [ren, rn] = co_await http::async_read(stream, buf, parser, kAwait);
  if (ren) co_return Fail(where, ren);
  beast::error_code ignored;
  // The whole reply has been read by now, so a failed shutdown changes nothing. The socket closes
  // when stream goes out of scope.
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  auto& res = parser.get();
  co_return Reply{static_cast<int>(res.result_int()), std::move(res.body())};
}

// Refreshes first if needed. When that fails the result is the earlier token, or an empty string
// if there never was one.
asio::awaitable<std::string> Client::Token() {
  co_await RefreshToken();
  std::lock_guard lk(mu_);
  co_return token_;
}

asio::awaitable<void> Client::RefreshToken() {
  {
    std::lock_guard lk(mu_);
    // Renews once fewer than 5 seconds are left, so a token does not run out on its way to the
    // server. With an expiry of 1000 it is kept at 995 and renewed at 996. The block releases the
    // lock before the request, so calls that find the token stale together each fetch one and the
    // last to finish is stored.
    if (!(expires_at_ - 5 < now_())) co_return;
  }
  Request req;
  req.method = "GET";
  req.target = fmt::format("/core/auth/token?appkey={}&appsecret={}", QueryEscape(ak_), QueryEscape(sk_));
  // This request obtains the token, so it goes out with the key pair in its query and no
  // Authorization header.
  req.token = false;
  req.project = project_;
  req.timeout = kTokenTimeout;
  auto rep = co_await Send(std::move(req));
  if (!rep) {
    log_->Error(fmt::format("token查询错误:{}", rep.error().text()));
    // Token and expiry stay untouched on this and the other failure paths, so the next call tries
    // again.
    co_return;
  }
  if (rep->status != 200) {
    log_->Warn(fmt::format("token查询错误,状态:{},信息:{}", rep->status, engine::util::TrimSpace(rep->body)));
    co_return;
  }
  auto j = Decode(rep->body);
  // Parsed into a local first, so a reply with a wrongly typed field cannot leave a new token
  // beside an old expiry. If expiresAt is missing it reads as 0, and the next call refreshes
  // again.
  AuthToken t;
  if (j) {
    try {
      t.token = Text(*j, "token");
      t.expiresAt = Int(*j, "expiresAt");
    } catch (const Json::exception& e) {
      j = Error(e.what());
    }
  }
  if (!j) {
    log_->Error(fmt::format("token查询错误:{}", j.error().text()));
    co_return;
  }
  std::lock_guard lk(mu_);
  token_ = std::move(t.token);
  expires_at_ = t.expiresAt;
}

// The common path of the JSON methods. url has no leading slash and must already be escaped; a
// null data pointer means no body. A status from 200 to 204 is success, and any other makes the
// trimmed reply body the error text.
asio::awaitable<Result<Json>> Client::Call(std::string method, std::string url, const Json* data) {
  co_await RefreshToken();
  Request req;
  req.method = std::move(method);
  req.target = "/" + url;
  req.project = project_;
  if (data) req.body = Encode(*data);
  auto rep = co_await Send(std::move(req));
  if (!rep) co_return rep.error();
  if (rep->status < 200 || rep->status > 204) co_return Error(std::string(engine::util::TrimSpace(rep->body)));
  co_return Decode(rep->body);
}

asio::awaitable<Result<Json>> Client::Get(std::string url) { co_return co_await Call("GET", std::move(url), nullptr); }
// data is taken by value and lives in this coroutine's frame, so the pointer given to Call stays
// valid until the awaited call ends. Put and Patch rely on the same.
asio::awaitable<Result<Json>> Client::Post(Json data, std::string url) {
  co_return co_await Call("POST", std::move(url), &data);
}
asio::awaitable<Result<Json>> Client::Put(Json data, std::string url) {
  co_return co_await Call("PUT", std::move(url), &data);
}
asio::awaitable<Result<Json>> Client::Patch(Json data, std::string url) {
  co_return co_await Call("PATCH", std::move(url), &data);
}
asio::awaitable<Result<Json>> Client::Delete(std::string url) {
  co_return co_await Call("DELETE", std::move(url), nullptr);
}

Result<std::string> Client::QueryParam(const Json& query) {
  try {
    // dump is strict here, unlike Encode: invalid UTF-8 in a filter becomes an error, since a
    // replaced character would silently search for something else.
    return "query=" + QueryEscape(query.dump());
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
}

// extra goes in front of the query parameter and has to bring its own trailing "&". With the path
// "warning/warning", extra "archive=true&" and an empty object, the result is
// "warning/warning?archive=true&query=%7B%7D".
asio::awaitable<Result<Json>> Client::FindQuery(std::string path, Json query, std::string extra) {
  auto q = QueryParam(query);
  if (!q) co_return q.error();
  co_return co_await Get(path + "?" + extra + *q);
}

// Generates the six standard operations for one resource. collection must be a string literal,
// because it is joined to "/" by literal concatenation. byid is the prefix for reading by id, with
// its trailing slash, and is separate because that path can differ: a node is read from
// "core/node/_id/" but patched, replaced and deleted under "core/node/".
#define CD_API_FAMILY(Name, collection, byid)                                                     \
  asio::awaitable<Result<Json>> Client::Find##Name##Query(Json query) {                           \
    co_return co_await FindQuery(collection, std::move(query));                                   \
  }                                                                                               \
  asio::awaitable<Result<Json>> Client::Find##Name##ById(std::string id) {                        \
    co_return co_await Get(std::string(byid) + PathEscape(id));                                   \
  }                                                                                               \
  asio::awaitable<Result<Json>> Client::Save##Name(Json data) {                                   \
    co_return co_await Post(std::move(data), collection);                                         \
  }                                                                                               \
  asio::awaitable<Result<Json>> Client::Del##Name##ById(std::string id) {                         \
    co_return co_await Delete(std::string(collection "/") + PathEscape(id));                      \
  }                                                                                               \
  asio::awaitable<Result<Json>> Client::Update##Name##ById(std::string id, Json data) {           \
    co_return co_await Patch(std::move(data), std::string(collection "/") + PathEscape(id));      \
  }                                                                                               \
  asio::awaitable<Result<Json>> Client::Replace##Name##ById(std::string id, Json data) {          \
    co_return co_await Put(std::move(data), std::string(collection "/") + PathEscape(id));        \
  }
CD_API_FAMILY(Model, "core/model", "core/model/")
CD_API_FAMILY(Node, "core/node", "core/node/_id/")
CD_API_FAMILY(Setting, "core/setting", "core/setting/")
CD_API_FAMILY(Table, "core/table", "core/table/")
CD_API_FAMILY(User, "core/user", "core/user/")
CD_API_FAMILY(Event, "event/event", "event/event/")
CD_API_FAMILY(Handler, "event/eventHandler", "event/eventHandler/")
#undef CD_API_FAMILY

namespace {
// The table name is escaped as one segment, so a slash in it cannot select another resource.
std::string ExtPath(const std::string& table) { return "core/ext/" + PathEscape(table); }
// Has no separator of its own; callers add "?" in front, or "&" behind when a query follows.
std::string Archive(bool archive) { return archive ? "archive=true" : "archive=false"; }
}  // namespace

asio::awaitable<Result<Json>> Client::FindExtQuery(std::string table, Json query) {
  co_return co_await FindQuery(ExtPath(table), std::move(query));
}
asio::awaitable<Result<Json>> Client::FindExtById(std::string table, std::string id) {
  co_return co_await Get(ExtPath(table) + "/" + PathEscape(id));
}
asio::awaitable<Result<Json>> Client::SaveExt(std::string table, Json data) {
  co_return co_await Post(std::move(data), ExtPath(table));
}
// data goes to the "/many" path as given; that it is an array is not checked here.
asio::awaitable<Result<Json>> Client::SaveManyExt(std::string table, Json data) {
  co_return co_await Post(std::move(data), ExtPath(table) + "/many");
}
asio::awaitable<Result<Json>> Client::DelExtById(std::string table, std::string id) {
  co_return co_await Delete(ExtPath(table) + "/" + PathEscape(id));
}
asio::awaitable<Result<Json>> Client::UpdateExtById(std::string table, std::string id, Json data) {
  co_return co_await Patch(std::move(data), ExtPath(table) + "/" + PathEscape(id));
}
asio::awaitable<Result<Json>> Client::ReplaceExtById(std::string table, std::string id, Json data) {
  co_return co_await Put(std::move(data), ExtPath(table) + "/" + PathEscape(id));
}

// The archive flag comes first, with its "&", because FindQuery appends the query parameter last.
asio::awaitable<Result<Json>> Client::FindWarnQuery(Json query, bool archive) {
  co_return co_await FindQuery("warning/warning", std::move(query), Archive(archive) + "&");
}
asio::awaitable<Result<Json>> Client::FindWarnById(std::string id, bool archive) {
  co_return co_await Get("warning/warning/" + PathEscape(id) + "?" + Archive(archive));
}
// Call passes the url on untouched, so a query string can be part of it for POST and the other
// methods with a body.
asio::awaitable<Result<Json>> Client::SaveWarn(Json data, bool archive) {
  co_return co_await Post(std::move(data), "warning/warning?" + Archive(archive));
}
asio::awaitable<Result<Json>> Client::DelWarnById(std::string id, bool archive) {
  co_return co_await Delete("warning/warning/" + PathEscape(id) + "?" + Archive(archive));
}
asio::awaitable<Result<Json>> Client::UpdateWarnById(std::string id, Json data, bool archive) {
  co_return co_await Patch(std::move(data), "warning/warning/" + PathEscape(id) + "?" + Archive(archive));
}
asio::awaitable<Result<Json>> Client::ReplaceWarnById(std::string id, Json data, bool archive) {
  co_return co_await Put(std::move(data), "warning/warning/" + PathEscape(id) + "?" + Archive(archive));
}

// GetLatest puts the query in the URL and PostLatest puts it in the body, which suits long
// queries. Both convert the reply with ToLatest, so a blank or null reply gives an empty list.
asio::awaitable<Result<std::vector<RealTimeData>>> Client::GetLatest(Json query) {
  auto r = co_await FindQuery("core/data/latest", std::move(query));
  co_return As<std::vector<RealTimeData>>(r, ToLatest);
}
asio::awaitable<Result<std::vector<RealTimeData>>> Client::PostLatest(Json query) {
  auto r = co_await Post(std::move(query), "core/data/latest");
  co_return As<std::vector<RealTimeData>>(r, ToLatest);
}
// The GET and POST forms share ToQuery in the same way; a reply without results gives an empty
// QueryData and not an error.
asio::awaitable<Result<QueryData>> Client::GetQuery(Json query) {
  auto r = co_await FindQuery("core/data/query", std::move(query));
  co_return As<QueryData>(r, ToQuery);
}
asio::awaitable<Result<QueryData>> Client::PostQuery(Json query) {
  auto r = co_await Post(std::move(query), "core/data/query");
  co_return As<QueryData>(r, ToQuery);
}

asio::awaitable<Result<Json>> Client::ChangeCommand(std::string driver_id, Json data) {
  co_return co_await Post(std::move(data), "driver/driver/" + PathEscape(driver_id) + "/command");
}

// Goes straight to Send, so no token is fetched or sent, and the project header carries the
// project_id argument instead of the client's own project. Success is status 200 alone, narrower
// than in Call, and the body is returned as raw text without being parsed.
asio::awaitable<Result<std::string>> Client::DriverConfig(std::string project_id, std::string driver_id,
                                                          std::string service_id) {
  Request req;
  req.method = "GET";
  req.target = fmt::format("/driver/driver/{}/{}/config", PathEscape(driver_id), PathEscape(service_id));
  req.token = false;
  req.project = std::move(project_id);
  auto rep = co_await Send(std::move(req));
  if (!rep) co_return rep.error();
  if (rep->status != 200) co_return Error(fmt::format("请求状态:{},响应:{}", rep->status, engine::util::TrimSpace(rep->body)));
  co_return std::move(rep->body);
}

}  // namespace sdk::api
