/*
 * Serves HTTP and a WebSocket driver link on one background thread, recording what a driver sends
 * and answering with settable replies. Accept starts a Session per connection; Session passes REST
 * calls to Rest, /control/ calls to Control and link upgrades to ServeLink. The current link and
 * the pending requests belong to the io thread, so public methods reach them by posting work there
 * and waiting. Settings and recorded data are shared between threads under mu.
 */
#include "tools/platform/platform.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace tools::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// hence the structured bindings at the call sites.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "7b7d" gives "{}". One bad digit empties the whole result, and a leftover single digit at the
// end is ignored.
std::string Unhex(std::string_view s) {
  std::string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return "";
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// "a%20b+c" gives "a b c". A percent sign without two hex digits after it is copied as it stands.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits before unescaping, so an escaped "&" or "=" stays inside its value. "a=1&b" gives a = "1"
// and b = ""; for a repeated key the last value wins.
std::map<std::string, std::string> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    auto eq = part.find('=');
    out[Unescape(part.substr(0, eq))] = eq == std::string_view::npos ? "" : Unescape(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An empty body becomes null and one that is not JSON becomes a JSON string, so the echo answer
// can carry either.
Json BodyJson(const std::string& body) {
  if (body.empty()) return nullptr;
  auto j = Json::parse(body, nullptr, false);
  return j.is_discarded() ? Json(body) : j;
}

}  // namespace

Json ToJson(const Record& r) {
  Json h = Json::object();
  for (const auto& [k, v] : r.headers) h[k] = v;
  return {{"method", r.method}, {"path", r.path}, {"query", r.query}, {"headers", h}, {"body", r.body}};
}

// One driver link: a writer fed by a queue, a reader that collects replies.
struct Link {
  // The timer serves as a wake-up signal: it is set to the far end of time, so in practice its
  // wait ends when someone cancels it. It takes its executor from ws, which therefore has to be
  // declared first.
  explicit Link(tcp::socket s) : ws(std::move(s)), wake(ws.get_executor()) { wake.expires_at(asio::steady_timer::time_point::max()); }
  websocket::stream<beast::tcp_stream> ws;
  asio::steady_timer wake;
  std::deque<std::string> out;
  bool closed = false;
};

// io is declared first and so destroyed last, after the acceptor, the link and the timers that are
// built on it.
struct Platform::Impl : std::enable_shared_from_this<Impl> {
  asio::io_context io;
  // Keeps io.run() from returning while there is nothing to do, as before Listen.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::optional<tcp::acceptor> acceptor;

  mutable std::mutex mu;  // guards everything below
  std::string config = "[]";
  int config_status = 200;
  int64_t lifetime = 3600;
  // While unset, a token request is granted whatever key it brings.
  std::optional<std::pair<std::string, std::string>> credentials;
  // Keyed by method and path, such as "GET /core/auth/token". A status of 0 means the connection
  // is dropped without an answer.
  std::map<std::string, std::pair<int, std::string>> replies_override;
  std::vector<Json> links;
  // Counts the links that were still open when their successor had waited out its grace period.
  int replaced_open = 0;
  std::vector<Json> replies;
  std::vector<Record> records;
  std::string last_token;
  int token_seq = 0;
  int request_seq = 0;
  std::shared_ptr<Link> current;  // touched on the io thread only
  struct Pending {
    // Serves as both the time limit and the signal: a reply cancels it, and an unset reply after
    // the wait means time ran out.
    std::shared_ptr<asio::steady_timer> timer;
    std::optional<Json> reply;
  };
  std::map<std::string, std::shared_ptr<Pending>> pending;  // io thread only

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor->async_accept(kAwait);
      // Closing the acceptor ends the loop this way; after other errors it goes on accepting.
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      asio::co_spawn(io, Session(this, std::move(sock)), asio::detached);
    }
  }

  // A raw owner: sessions run on io, which Impl owns, so they never outlive it and hold no cycle.
  static asio::awaitable<void> Session(Impl* self, tcp::socket sock) {
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buf;
    for (;;) {
      // A Beast parser reads one message, so each round needs a new one. buf stays outside the
      // loop because it may already hold the start of the next request.
      http::request_parser<http::string_body> parser;
      parser.body_limit(16 << 20);
      // Renewed for each request, so a kept-alive connection that stays idle for 30 seconds is
      // dropped.
      stream.expires_after(30s);
      auto [ec, n] = co_await http::async_read(stream, buf, parser, kAwait);
      if (ec) co_return;
      auto req = parser.release();
      std::string target(req.target());
      auto qpos = target.find('?');
      std::string path = target.substr(0, qpos);
      std::string query = qpos == std::string::npos ? "" : target.substr(qpos + 1);
      if (websocket::is_upgrade(req)) {
        if (path != "/driver/ws") co_return;
        // The HTTP deadline must not carry over to a link that may stay silent for long. The
        // session stays in ServeLink until the link ends and then finishes.
        stream.expires_never();
        co_await self->ServeLink(stream.release_socket(), std::move(req), query);
        co_return;
      }
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      res.keep_alive(req.keep_alive());
      int status = 200;
      std::string body;
      // Control calls bypass Rest and so do not show up among the records.
      if (path.rfind("/control/", 0) == 0) {
        std::tie(status, body) = co_await self->Control(req.method_string(), path, query, req.body());
      } else {
        auto r = self->Rest(req, path, query);
        if (!r) co_return;  // an answer set to "no answer": drop the connection
        std::tie(status, body) = *r;
      }
      res.result(static_cast<unsigned>(status));
      res.body() = std::move(body);
      // Sets Content-Length from the body, so it has to come after the body is in place.
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, kAwait);
      if (wec || !res.keep_alive()) co_return;
    }
  }

  // Records the request first, even if it is then refused or dropped. A set reply goes before the
  // built-in answers, and what matches none of them is echoed back with status 200. An empty
  // optional tells Session to hang up.
  std::optional<std::pair<int, std::string>> Rest(const http::request<http::string_body>& req, const std::string& path,
                                                  const std::string& query) {
    Record rec{std::string(req.method_string()), path, query, {}, req.body()};
    for (const auto& f : req) {
      std::string name(f.name_string());
      // Lower-cased so that lookups don't depend on how the client spells a header. A repeated
      // header keeps its last value.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      rec.headers[name] = std::string(f.value());
    }
    std::lock_guard lk(mu);
    records.push_back(rec);
    if (auto it = replies_override.find(rec.method + " " + path); it != replies_override.end()) {
      if (it->second.first == 0) return std::nullopt;
      return it->second;
    }
    if (rec.method == "GET" && path == "/core/auth/token") {
      auto q = ParseQuery(query);
      if (credentials && (q["appkey"] != credentials->first || q["appsecret"] != credentials->second)) {
        return std::pair{401, std::string(R"({"message":"bad appkey or appsecret"})")};
      }
      // Each grant makes a new token, token-1, then token-2, and only the latest is remembered.
      last_token = fmt::format("token-{}", ++token_seq);
      return std::pair{200, Json{{"expiresAt", NowSeconds() + lifetime}, {"token", last_token}}.dump()};
    }
    if (rec.method == "GET" && path.rfind("/driver/driver/", 0) == 0 && path.size() > 7 &&
        path.compare(path.size() - 7, 7, "/config") == 0) {
      return std::pair{config_status, config};
    }
    if (rec.method == "PATCH" && path.rfind("/core/node/", 0) == 0) return std::pair{200, std::string("{}")};
    Json echo = {{"method", rec.method}, {"path", path}, {"query", query}, {"body", BodyJson(rec.body)}};
    return std::pair{200, echo.dump()};
  }

  // Runs on the io thread, so it may touch the link directly.
  asio::awaitable<std::pair<int, std::string>> Control(std::string_view method, const std::string& path,
                                                       const std::string& query, const std::string& body) {
    auto json_list = [&](const std::vector<Json>& v) { return Json(v).dump(); };
    if (path == "/control/request" && method == "POST") {
      auto req = Json::parse(body, nullptr, false);
      if (req.is_discarded() || !req.is_object()) co_return std::pair{400, std::string(R"({"error":"bad request"})")};
      auto q = ParseQuery(query);
      auto timeout = std::chrono::milliseconds(q.count("timeoutMs") ? std::stoll(q["timeoutMs"]) : 10000);
      auto reply = co_await RequestAsync(std::move(req), timeout);
      if (!reply) co_return std::pair{504, std::string(R"({"error":"no reply"})")};
      co_return std::pair{200, reply->dump()};
    }
    if (path == "/control/raw" && method == "POST") {
      // The body goes out as it is, unparsed, so a caller can also send the driver something that
      // isn't valid JSON.
      bool ok = SendOnLink(body);
      co_return std::pair{ok ? 200 : 409, std::string(ok ? "{}" : R"({"error":"no link"})")};
    }
    if (path == "/control/drop" && method == "POST") {
      Drop();
      co_return std::pair{200, std::string("{}")};
    }
    // Taken only after the link commands: RequestAsync locks mu itself and suspends, and holding
    // the lock there would block the io thread on its own mutex.
    std::lock_guard lk(mu);
    if (path == "/control/links") co_return std::pair{200, json_list(links)};
    if (path == "/control/replies") co_return std::pair{200, json_list(replies)};
    if (path == "/control/records") {
      std::vector<Json> out;
      for (const auto& r : records) out.push_back(ToJson(r));
      co_return std::pair{200, json_list(out)};
    }
    if (path == "/control/config" && method == "PUT") {
      config = body;
      co_return std::pair{200, std::string("{}")};
    }
    if (path == "/control/reply" && method == "PUT") {
      auto j = Json::parse(body, nullptr, false);
      if (j.is_discarded() || !j.is_object()) co_return std::pair{400, std::string(R"({"error":"bad request"})")};
      // Missing fields get defaults: {"path":"/x","status":0} makes GET /x drop its connection.
      replies_override[j.value("method", "GET") + " " + j.value("path", "/")] = {j.value("status", 200),
                                                                                 j.value("body", "")};
      co_return std::pair{200, std::string("{}")};
    }
    co_return std::pair{404, std::string(R"({"error":"unknown control path"})")};
  }

  // Completes the handshake, lets the previous link finish, takes its place, then reads until the
  // socket fails. The connection info is noted only once the handshake has succeeded.
  asio::awaitable<void> ServeLink(tcp::socket sock, http::request<http::string_body> req, std::string query) {
    auto link = std::make_shared<Link>(std::move(sock));
    auto q = ParseQuery(query);
    Json info = Json::parse(q["format"] == "hex" ? Unhex(q["connInfo"]) : q["connInfo"], nullptr, false);
    auto [ec] = co_await link->ws.async_accept(req, kAwait);
    if (ec) co_return;
    {
      std::lock_guard lk(mu);
      links.push_back(info.is_discarded() ? Json(q["connInfo"]) : info);
    }
    // A driver should close its old link before it dials the next; its close may still be on
    // the way, so it gets a second to arrive.
    if (auto old = current; old && !old->closed) {
      asio::steady_timer t(io);
      for (int i = 0; i < 100 && !old->closed; ++i) {
        t.expires_after(std::chrono::milliseconds(10));
        co_await t.async_wait(kAwait);
      }
      if (!old->closed) {
        std::lock_guard lk(mu);
        ++replaced_open;
      }
    }
    // Reads current again instead of using old, since another session may have installed its link
    // during the wait.
    if (current) Close(current);
    current = link;
    asio::co_spawn(io, Writer(link), asio::detached);
    for (;;) {
      beast::flat_buffer buf;
      auto [rec, n] = co_await link->ws.async_read(buf, kAwait);
      if (rec) break;
      auto reply = Json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
      if (reply.is_discarded()) reply = Json(beast::buffers_to_string(buf.data()));
      {
        std::lock_guard lk(mu);
        replies.push_back(reply);
      }
      // Only a string requestId can match. The reply is stored before the timer is cancelled, so
      // the waiting request finds it on waking.
      if (reply.is_object() && reply.contains("requestId") && reply["requestId"].is_string()) {
        if (auto it = pending.find(reply["requestId"].get<std::string>()); it != pending.end()) {
          it->second->reply = reply;
          it->second->timer->cancel();
        }
      }
    }
    Close(link);
    // A newer link may already be current, and it must not be cleared by the end of this one.
    if (current == link) current.reset();
  }

  // The sole place that writes to the link, because a WebSocket stream allows one write at a time.
  // It shares ownership of the link and so can finish after the read loop has gone.
  static asio::awaitable<void> Writer(std::shared_ptr<Link> link) {
    while (!link->closed) {
      if (link->out.empty()) {
        // The result doesn't matter, as the loop checks closed and out again. No wake-up is lost:
        // everything here runs on one thread, and the queue is checked right before waiting.
        co_await link->wake.async_wait(kAwait);
        continue;
      }
      // Moved into a local because the buffer has to stay valid until the write completes.
      auto text = std::move(link->out.front());
      link->out.pop_front();
      link->ws.text(true);
      auto [ec, n] = co_await link->ws.async_write(asio::buffer(text), kAwait);
      if (ec) break;
    }
  }

  // Shuts the TCP socket without a WebSocket close frame. That makes the pending read fail, which
  // ends ServeLink, while the cancelled timer lets Writer see closed. Repeated calls do nothing.
  void Close(const std::shared_ptr<Link>& link) {
    if (link->closed) return;
    link->closed = true;
    link->wake.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(link->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(link->ws).socket().close(ignored);
  }

  // io thread only.
  bool SendOnLink(std::string text) {
    // True means queued for Writer, not delivered.
    if (!current || current->closed) return false;
    current->out.push_back(std::move(text));
    current->wake.cancel();
    return true;
  }

  // Requests already waiting for a reply are not told; they run to their time limit.
  void Drop() {
    if (current) Close(current);
    current.reset();
  }

  // Sends a request and suspends until its reply or the time limit. A missing requestId is filled
  // in from a counter, as req-1, req-2 and so on.
  asio::awaitable<std::optional<Json>> RequestAsync(Json req, std::chrono::milliseconds timeout) {
    if (!req.contains("requestId")) {
      std::lock_guard lk(mu);
      req["requestId"] = fmt::format("req-{}", ++request_seq);
    }
    std::string id = req["requestId"].is_string() ? req["requestId"].get<std::string>() : req["requestId"].dump();
    auto p = std::make_shared<Pending>();
    p->timer = std::make_shared<asio::steady_timer>(io, timeout);
    pending[id] = p;
    // Without a link the caller gets an empty result at once instead of after the timeout.
    if (!SendOnLink(req.dump())) {
      pending.erase(id);
      co_return std::nullopt;
    }
    co_await p->timer->async_wait(kAwait);
    // A later request with the same ID replaces the entry, so only an entry that is still this one
    // is erased.
    if (auto it = pending.find(id); it != pending.end() && it->second == p) pending.erase(it);
    co_return p->reply;
  }

  // Runs f on the io thread and blocks until it is done; an exception from f is rethrown to the
  // caller. It must not be called from the io thread, which would then wait for itself.
  template <class F>
  auto OnIo(F f) {
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto fut = task->get_future();
    asio::post(io, [task] { (*task)(); });
    return fut.get();
  }
};

// The work guard comes before the thread, as run() could otherwise return at once. The raw pointer
// holds because the destructor joins the thread.
Platform::Platform() : impl_(std::make_shared<Impl>()) {
  impl_->work.emplace(impl_->io.get_executor());
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// Closes the acceptor and the link on their own thread, then stops io, which leaves unfinished
// coroutines suspended. The join has to come before impl_ is released, since the thread uses it.
Platform::~Platform() {
  impl_->OnIo([impl = impl_.get()] {
    if (impl->acceptor) impl->acceptor->close();
    impl->Drop();
    return 0;
  });
  impl_->work.reset();
  impl_->io.stop();
  impl_->thread.join();
}

// Returns the bound port, which for port 0 is the one the system picked, or 0 on failure. The host
// must be a numeric address: "localhost" fails.
uint16_t Platform::Listen(const std::string& host, uint16_t port) {
  return impl_->OnIo([impl = impl_, host, port]() -> uint16_t {
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::make_address(host, ec), port);
    if (ec) return 0;
    impl->acceptor.emplace(impl->io);
    impl->acceptor->open(ep.protocol(), ec);
    // Each step runs only if the one before succeeded. The address option has to be set before
    // bind to take effect.
    if (!ec) impl->acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl->acceptor->bind(ep, ec);
    if (!ec) impl->acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return 0;
    asio::co_spawn(impl->io, impl->Accept(), asio::detached);
    return impl->acceptor->local_endpoint().port();
  });
}

uint16_t Platform::Port() const {
  return impl_->OnIo([impl = impl_.get()]() -> uint16_t {
    return impl->acceptor ? impl->acceptor->local_endpoint().port() : 0;
  });
}

// The body is sent as given, without a check that it is JSON, from the next config request on.
void Platform::SetDriverConfig(std::string body, int status) {
  std::lock_guard lk(impl_->mu);
  impl_->config = std::move(body);
  impl_->config_status = status;
}

// Affects tokens granted from now on; a negative value yields ones that have already expired.
void Platform::SetTokenLifetime(int64_t seconds) {
  std::lock_guard lk(impl_->mu);
  impl_->lifetime = seconds;
}

void Platform::SetCredentials(std::string ak, std::string sk) {
  std::lock_guard lk(impl_->mu);
  impl_->credentials = std::pair{std::move(ak), std::move(sk)};
}

void Platform::SetReply(std::string method, std::string path, int status, std::string body) {
  std::lock_guard lk(impl_->mu);
  impl_->replies_override[method + " " + path] = {status, std::move(body)};
}

// Brings back the built-in answer; does nothing if no reply was set.
void Platform::ClearReply(const std::string& method, const std::string& path) {
  std::lock_guard lk(impl_->mu);
  impl_->replies_override.erase(method + " " + path);
}

// Returns a copy made under the lock, so the caller's list doesn't change as links arrive.
std::vector<Json> Platform::Links() const {
  std::lock_guard lk(impl_->mu);
  return impl_->links;
}

int Platform::LinksReplacedWhileOpen() const {
  std::lock_guard lk(impl_->mu);
  return impl_->replaced_open;
}

bool Platform::Connected() const {
  return impl_->OnIo([impl = impl_.get()] { return impl->current && !impl->current->closed; });
}

// Blocks the calling thread, so it must not be used on the io thread. The result is empty if there
// is no link or no reply comes in time.
std::optional<Json> Platform::Request(Json request, std::chrono::milliseconds timeout) {
  auto fut = asio::co_spawn(impl_->io, impl_->RequestAsync(std::move(request), timeout), asio::use_future);
  return fut.get();
}

bool Platform::SendRaw(std::string text) {
  return impl_->OnIo([impl = impl_.get(), text = std::move(text)]() mutable { return impl->SendOnLink(std::move(text)); });
}

void Platform::DropLink() {
  impl_->OnIo([impl = impl_.get()] {
    impl->Drop();
    return 0;
  });
}

// Holds everything the driver sent over its links, including the replies that Request returned;
// text that isn't JSON appears as a string.
std::vector<Json> Platform::Replies() const {
  std::lock_guard lk(impl_->mu);
  return impl_->replies;
}

std::vector<Record> Platform::Records() const {
  std::lock_guard lk(impl_->mu);
  return impl_->records;
}

// Empty until a token is first granted. A token answer set through SetReply doesn't change it.
std::string Platform::LastToken() const {
  std::lock_guard lk(impl_->mu);
  return impl_->last_token;
}

}  // namespace tools::platform
