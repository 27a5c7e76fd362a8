#include "engine/config/settings.h"
#include "engine/http/reply.h"
#include "engine/http/router.h"
#include "engine/http/native.h"
#include "engine/http/server.h"
#include "engine/http/tls.h"
#include "engine/util/task.h"
#include "support/http_client.h"
#include "support/recording_writer.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <future>
#include <sys/stat.h>

using namespace engine;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::Fetch;
using testsupport::RecordingWriter;

namespace {
http::Request Req(std::string target, std::string method = "GET") {
  http::Request r;
  r.Method = std::move(method);
  r.SetTarget(std::move(target));
  return r;
}

// The name is taken by value so that the coroutine frame owns it across suspension; the writer and
// request are references and must outlive the awaited call. A route without parameters yields just
// the name and a bar, as in "ping|".
asio::awaitable<void> Named(std::string name, http::ResponseWriter& w, http::Request& r) {
  std::string params;
  for (auto& [k, v] : r.Params) params += k + "=" + v + ";";
  w.Write(name + "|" + params);
  co_return;
}
http::Handler Reply(std::string name) {
  return [name](http::ResponseWriter& w, http::Request& r) { return Named(name, w, r); };
}

// Runs a server with h on a free port for the test's lifetime.
struct TestServer {
  // Declared first and so destroyed last: the runtime outlives the task group whose tasks run on
  // it.
  util::Runtime rt{2};
  util::Context ctx = util::Context::Background().Child();
  util::TaskGroup group;
  uint16_t port = 0;
  explicit TestServer(http::Handler h, std::shared_ptr<boost::asio::ssl::context> tls = nullptr,
                      std::function<void(http::ServerOptions&)> tune = nullptr) {
    rt.Start();
    std::promise<uint16_t> bound;
    http::ServerOptions o;
    // Runs before the assignments below, so a test can tune limits but cannot replace the address,
    // the TLS context or the listen callback.
    if (tune) tune(o);
    // Port 0 lets the system pick a free port; the real number comes back through on_listen.
    o.addr = "127.0.0.1:0";
    o.tls = tls;
    // Capturing the local promise by reference works because the constructor blocks on its future
    // below. The callback may fire only once, since a second set_value throws.
    o.on_listen = [&bound](uint16_t p) { bound.set_value(p); };
    // The lambda captures nothing and gets everything as parameters, which are copied into the
    // coroutine frame. Captures would live in the temporary lambda, which is gone once this
    // statement ends, while the coroutine runs on.
    group.Spawn(rt.executor(), [](util::Context c, http::ServerOptions o, http::Handler h) -> asio::awaitable<void> {
      co_await http::Serve(c, std::move(o), std::move(h));
    }(ctx, o, std::move(h)));
    port = bound.get_future().get();
  }
  // The order matters: cancelling tells Serve to finish, the wait gives it up to five seconds, and
  // the runtime must still be running then for the task to get there.
  ~TestServer() {
    ctx.Cancel();
    util::RunSync(group.Wait(5s));
    rt.Stop();
  }
};
}  // namespace

TEST(RouterTest, PicksTheMostSpecificRoute) {
  http::Router r;
  r.Handle("/", Reply("root"));
  r.Handle("/gb28181/", Reply("subtree"));
  // Overlaps the subtree route above: the exact path wins, while its sibling /gb28181/api/other
  // falls back to the subtree.
  r.Handle("/gb28181/api/list", Reply("list"));
  auto g = r.Prefix("/mediaServer");
  g.Handle("POST", "/ping", Reply("ping"));
  // Nested prefixes add up to /mediaServer/gb28181, which is separate from the top-level /gb28181/
  // subtree.
  auto ws = g.Sub("/gb28181");
  // The wildcard takes the rest of the path with its leading slash, so any becomes
  // "/DEV/CHAN.flv"; :id below takes a single segment.
  ws.Handle("GET", "/ws/*any", Reply("ws"));
  ws.Handle("GET", "/dev/:id/info", Reply("dev"));
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/gb28181/api/list", 200, "list|"},
      {"GET", "/gb28181/api/other", 200, "subtree|"},
      {"GET", "/anything", 200, "root|"},
      {"POST", "/mediaServer/ping", 200, "ping|"},
      {"GET", "/mediaServer/gb28181/ws/DEV/CHAN.flv", 200, "ws|any=/DEV/CHAN.flv;"},
      {"GET", "/mediaServer/gb28181/dev/34020000001320000001/info", 200, "dev|id=34020000001320000001;"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    RecordingWriter w;
    auto req = Req(c.path, c.method);
    util::RunSync(r.Serve(w, req));
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
  }
  // Without a catch-all, a path served for other methods answers 405, an unknown one 404.
  http::Router bare;
  bare.Prefix("/mediaServer").Handle("POST", "/ping", Reply("ping"));
  RecordingWriter w;
  auto req = Req("/mediaServer/ping");
  util::RunSync(bare.Serve(w, req));
  EXPECT_EQ(w.status, 405);
  // The request was a GET, so the header has to name the method the path does serve.
  EXPECT_EQ(w.h.Get("Allow"), "POST");
  RecordingWriter w2;
  auto req2 = Req("/b");
  util::RunSync(bare.Serve(w2, req2));
  EXPECT_EQ(w2.status, 404);
}

TEST(ReplyTest, ErrorCodesMapToStatusesUnlessJsonIsAsked) {
  // The rows sit on the edges of the mapping: 4040 to 4049 give 404 but 4050 gives 400, and 5000
  // gives 400 while 5001 gives 500.
  struct Case {
    int code;
    int status;
  } cases[] = {{0, 200}, {304, 304}, {4001, 400}, {4040, 404}, {4041, 404}, {4049, 404}, {4050, 400},
               {5000, 400}, {5001, 500}, {5003, 500}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.code);
    RecordingWriter w;
    http::ReturnError(c.code, "no streamPath", w, Req("/api/stream"));
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, "no streamPath\n");
    EXPECT_EQ(w.h.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.h.Get("X-Content-Type-Options"), "nosniff");
    RecordingWriter j;
    // With format=json the HTTP status stays 200 whatever the code, and the caller has to read the
    // code from the body.
    http::ReturnError(c.code, "no streamPath", j, Req("/api/stream?format=json"));
    EXPECT_EQ(j.status, 200);
    EXPECT_EQ(j.body, "{\"code\":" + std::to_string(c.code) + ",\"msg\":\"no streamPath\"}\n");
  }
}

TEST(ReplyTest, ValuesByFormat) {
  using Json = nlohmann::ordered_json;
  // Without a format, scalars go out as bare text and objects as JSON with angle brackets escaped.
  // Asking for json adds the code, data and msg envelope. In YAML the string "10" keeps its
  // quotes, or it would read back as a number.
  struct Case {
    const char* name;
    Json value;
    const char* target;
    const char* type;
    const char* body;
  } cases[] = {
      {"integer plain", Json(5), "/x", "text/plain", "5"},
      {"text plain", Json("hi"), "/x", "text/plain", "hi"},
      {"object json", Json{{"a", "<b>"}}, "/x", "application/json", "{\"a\":\"\\u003cb\\u003e\"}\n"},
      {"envelope", Json{{"a", 1}}, "/x?format=json", "application/json", "{\"code\":0,\"data\":{\"a\":1},\"msg\":\"ok\"}\n"},
      {"yaml", Json{{"a", 1}, {"b", Json::array({"x", "10"})}}, "/x?format=yaml", "text/yaml",
       "a: 1\nb:\n    - x\n    - \"10\"\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter w;
    auto req = Req(c.target);
    util::RunSync(http::ReturnValue(c.value, w, req));
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.h.Get("Content-Type"), c.type);
    EXPECT_EQ(w.body, c.body);
  }
}

namespace {
// Each fetch returns the next number, starting at 1, so an event's data shows how many fetches had
// been made by then.
asio::awaitable<nlohmann::ordered_json> Count(std::shared_ptr<std::atomic<int>> n) { co_return ++*n; }
asio::awaitable<void> Events(std::shared_ptr<std::atomic<int>> n, http::ResponseWriter& w, http::Request& r) {
  http::Fetch fetch = [n] { return Count(n); };
  co_await http::ReturnFetchValue(std::move(fetch), w, r);
}
}  // namespace

TEST(ServerTest, ServerSentEventsComeAtOnceAndThenEveryInterval) {
  auto n = std::make_shared<std::atomic<int>>(0);
  TestServer s([n](http::ResponseWriter& w, http::Request& r) { return Events(n, w, r); });
  auto t0 = std::chrono::steady_clock::now();
  auto got = testsupport::ReadEvents(s.port, "/?interval=1s", 3, 20s);
  ASSERT_TRUE(got.has_value());
  auto& [head, events] = *got;
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-type"), "text/event-stream");
  EXPECT_EQ(head.Header("cache-control"), "no-cache");
  EXPECT_EQ(head.Header("x-accel-buffering"), "no");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].data, "1");
  // The third event carries 3, so there was exactly one fetch per event up to here.
  EXPECT_EQ(events[2].data, "3");
  // Event k comes no sooner than k intervals after the request (measured from before it: the
  // gaps between events shrink when an earlier one is sent late).
  EXPECT_GE(events[1].at - t0, 950ms);
  // Two intervals of one second, less 50 ms of tolerance.
  EXPECT_GE(events[2].at - t0, 1950ms);
  // At once: the first event comes before one interval has passed (a second of slack for a
  // loaded machine).
  EXPECT_LT(events[0].at - t0, events[1].at - events[0].at);
}

// A tiny interval would turn the event stream into a busy loop: it is held at 100 ms.
TEST(ServerTest, ServerSentEventIntervalHasAFloor) {
  auto n = std::make_shared<std::atomic<int>>(0);
  TestServer s([n](http::ResponseWriter& w, http::Request& r) { return Events(n, w, r); });
  auto t0 = std::chrono::steady_clock::now();
  auto got = testsupport::ReadEvents(s.port, "/?interval=1ns", 3, 10s);
  ASSERT_TRUE(got.has_value());
  auto& events = got->second;
  ASSERT_EQ(events.size(), 3u);
  // The first event comes at once, so the third is two intervals in: 2 x 100 ms, less 10 ms of
  // tolerance. An interval of 1 ns taken literally would fail this.
  EXPECT_GE(events[2].at - t0, 190ms);
}

namespace {
// ReturnError is a plain call, so the co_return is what makes this function a coroutine, as the
// handler type needs.
asio::awaitable<void> NotModified(http::ResponseWriter& w, http::Request& r) {
  http::ReturnError(304, "live stream already exists", w, r);
  co_return;
}
}  // namespace

TEST(ServerTest, NotModifiedGoesOutWithoutItsTextAndTheServerLivesOn) {
  TestServer s([](http::ResponseWriter& w, http::Request& r) { return NotModified(w, r); });
  // The second pass shows that the server still answers after sending the first 304.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto r = Fetch("GET", s.port, "/");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 304);
    // The recording writer does see the text for code 304 in the reply test, so it is dropped
    // further down, on the way to the client.
    EXPECT_EQ(r->body, "");
  }
}

TEST(ServerTest, BasicAuthGuardsEveryMethodAndCorsAnswersPreflight) {
  config::HTTP cfg = config::Defaults<config::HTTP>();
  cfg.UserName = "admin";
  cfg.Password = "p@ss";
  cfg.Handle("/api/x", Reply("x"));
  config::HTTP open = config::Defaults<config::HTTP>();
  open.Handle("/api/x", Reply("x"));
  // Both routers are declared before the servers and so are destroyed after them.
  auto guarded = cfg.Router();
  auto plain = open.Router();
  TestServer a(guarded->AsHandler());
  TestServer b(plain->AsHandler());
  const std::string good = "Basic YWRtaW46cEBzcw==";    // admin:p@ss
  const std::string wrong = "Basic YWRtaW46d3Jvbmc=";  // admin:wrong
  struct Case {
    const char* name;
    uint16_t port;
    const char* method;
    std::string auth;
    int status;
  } cases[] = {
      {"no credentials", a.port, "GET", "", 401},
      {"preflight without credentials", a.port, "OPTIONS", "", 401},
      {"wrong password", a.port, "GET", wrong, 401},
      {"good credentials", a.port, "GET", good, 200},
      {"preflight with credentials", a.port, "OPTIONS", good, 200},
      {"no auth configured", b.port, "GET", "", 200},
      {"preflight, no auth", b.port, "OPTIONS", "", 200},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::HeaderList h;
    // An empty auth string means that no Authorization header is sent at all, not an empty one.
    if (!c.auth.empty()) h.push_back({"Authorization", c.auth});
    auto r = Fetch(c.method, c.port, "/api/x", "", h);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(r->Header("www-authenticate"), "Basic realm=\"restricted\", charset=\"UTF-8\"");
    } else {
      EXPECT_EQ(r->Header("access-control-allow-origin"), "*");
      EXPECT_EQ(r->Header("access-control-allow-headers"), "Content-Type,Access-Token");
      // The empty OPTIONS body shows that the preflight is answered without the route's own
      // output.
      EXPECT_EQ(r->body, std::string(c.method) == "OPTIONS" ? "" : "x|");
    }
  }
}

TEST(TlsTest, DefaultKeyPairIsGeneratedOnceWithAPrivateKey) {
  // The process id keeps test processes running side by side out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("tls-" + std::to_string(getpid()));
  // Leftovers from an earlier run would be reused, and the first call would then generate nothing.
  std::filesystem::remove_all(dir);
  http::SetDefaultKeyPairDir(dir.string());
  auto ctx = http::ServerTLS("", "");
  ASSERT_TRUE(ctx.ok()) << ctx.error().text();
  struct stat st {};
  ASSERT_EQ(stat((dir / "key.pem").c_str(), &st), 0);
  // The mask drops the file type bits; what is left must be read and write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto mtime = std::filesystem::last_write_time(dir / "cert.pem");
  ASSERT_TRUE(http::ServerTLS("", "").ok());
  // An unchanged modification time shows that the second call loaded the existing pair instead of
  // writing a new one.
  EXPECT_EQ(std::filesystem::last_write_time(dir / "cert.pem"), mtime);
  // The key exists and only the certificate is missing: explicitly named files must fail rather
  // than fall back to the default pair.
  EXPECT_FALSE(http::ServerTLS((dir / "missing.pem").string(), (dir / "key.pem").string()).ok());
  std::filesystem::remove_all(dir);
}

namespace {
// A raw client connection: what a slow or idle client holds open.
struct RawConn {
  // Must stay ahead of the socket, which is constructed from it.
  asio::io_context io;
  asio::ip::tcp::socket s{io};
  explicit RawConn(uint16_t port) { s.connect({asio::ip::make_address("127.0.0.1"), port}); }
  void Send(std::string_view text) { asio::write(s, asio::buffer(text)); }
  // Everything until the server closes; nullopt when it is still open after the deadline.
  std::optional<std::string> UntilClosed(std::chrono::seconds deadline) {
    // The receive timeout applies to each recv call, so it starts again after every chunk that
    // arrives.
    timeval tv{static_cast<time_t>(deadline.count()), 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
      if (n == 0) return got;
      // Only a timeout means still open. Any other error, such as a connection reset, counts as
      // closed and returns what had arrived.
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? std::nullopt : std::optional(got);
      got.append(buf, size_t(n));
    }
  }
};
}  // namespace

// With no read timeout configured, a client that never finishes its header is still let go.
TEST(ServerTest, UnfinishedHeaderIsCutOffWithoutAReadTimeout) {
  TestServer s(Reply("x"));
  RawConn c(s.port);
  // The blank line that would end the header is left out, so the server keeps waiting for more.
  c.Send("GET / HTTP/1.1\r\nHost: a\r\n");
  // The 60 seconds are an upper bound for the test, not the expected moment of the cut.
  EXPECT_TRUE(c.UntilClosed(60s).has_value());
  auto r = Fetch("GET", s.port, "/");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "x|");
}

// A route that reads no body takes none of size; the server answers 413 and lives on.
TEST(ServerTest, OversizedBodyIsRefusedWith413) {
  config::HTTP cfg = config::Defaults<config::HTTP>();
  cfg.Handle("/api/x", Reply("x"));
  auto router = cfg.Router();
  TestServer s(router->AsHandler());
  auto r = Fetch("POST", s.port, "/api/x", std::string(100 * 1024, 'a'));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 413);
  // A small body passes even though the route never reads it, so it is the size that gets refused,
  // not the presence of a body.
  r = Fetch("POST", s.port, "/api/x", "small");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
}

// Connections past the cap are answered 503 and closed at once; a freed place serves again.
TEST(ServerTest, ConnectionsPastTheCapAreTurnedAway) {
  TestServer s(Reply("x"), nullptr, [](http::ServerOptions& o) { o.max_connections = 2; });
  // Held by pointer so that the test can close this one connection early, while idle2 keeps its
  // place to the end.
  auto idle1 = std::make_unique<RawConn>(s.port);
  RawConn idle2(s.port);
  // Both idle connections are counted once a request on a third one is turned away.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        // A connect can succeed before the server has accepted and counted the connection, so
        // early tries may still get 200 and the test polls.
        auto r = Fetch("GET", s.port, "/");
        return r && r->status == 503;
      },
      10s));
  idle1.reset();
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        // The server learns of the closed socket some time after the reset, so 503 may still come
        // for a while.
        auto r = Fetch("GET", s.port, "/");
        return r && r->status == 200 && r->body == "x|";
      },
      10s));
}

namespace {
// A connection handed over for good: it answers once the request's own context has ended (so the
// handler has returned), then keeps the socket until the client leaves or the server stops.
asio::awaitable<void> HeldConnection(std::shared_ptr<asio::ip::tcp::socket> sock, util::Context request,
                                     util::Context connection) {
  co_await request.Wait();
  auto reg = connection.OnCancel([sock] {
    asio::post(sock->get_executor(), [sock] {
      boost::system::error_code ignored;
      sock->close(ignored);
    });
  });
  co_await asio::async_write(*sock, asio::buffer(std::string_view("held\n")), asio::as_tuple(asio::use_awaitable));
  char buf[64];
  for (;;) {
    auto [ec, n] = co_await sock->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
}

asio::awaitable<void> HandOver(http::ResponseWriter& w, http::Request& r) {
  if (r.Path != "/take" || !r.native || !r.native->detach) {
    w.Write("x");
    co_return;
  }
  auto& native = *r.native;
  native.hijacked = true;
  auto sock = std::make_shared<asio::ip::tcp::socket>(native.plain->release_socket());
  (*native.detach)(sock->get_executor(), HeldConnection(sock, r.Ctx, native.connection));
}

std::string ReadLine(asio::ip::tcp::socket& s) {
  std::string line;
  char c;
  boost::system::error_code ec;
  while (s.read_some(asio::buffer(&c, 1), ec) == 1 && c != '\n') line += c;
  return line;
}
}  // namespace

// A handler may hand its connection over and return: the request's session ends, while the
// connection keeps its place under the cap until the task ends, and a stop still ends the task.
TEST(ServerTest, DetachedConnectionKeepsItsPlaceAndEndsWithTheServer) {
  auto s = std::make_unique<TestServer>(http::Handler(HandOver), nullptr,
                                        [](http::ServerOptions& o) { o.max_connections = 1; });
  {
    RawConn held(s->port);
    held.Send("GET /take HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(ReadLine(held.s), "held");
    auto r = Fetch("GET", s->port, "/");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 503);
  }
  // The client left: the task ends and gives the place back.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        auto r = Fetch("GET", s->port, "/");
        return r && r->status == 200 && r->body == "x";
      },
      10s));
  RawConn held(s->port);
  held.Send("GET /take HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(ReadLine(held.s), "held");
  s->ctx.Cancel();
  EXPECT_TRUE(util::RunSync(s->group.Wait(10s)));
  EXPECT_TRUE(held.UntilClosed(10s).has_value());
}
