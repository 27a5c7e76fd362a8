// Address routes and the public-address echo service, against a tiny echo server on loopback.
#include "plugins/gb28181/routes.h"
#include "plugins/gb28181/support/fixture.h"

#include "engine/util/task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace gb = plugins::gb28181;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace routestest {

// Answers each request with body once, and remembers the request line.
asio::awaitable<void> EchoServer(asio::ip::tcp::acceptor& acc, std::string answer, std::string& request_line) {
  // as_tuple returns the error as a value, so a failed accept or read ends the server quietly
  // instead of throwing.
  auto [err, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
  if (err) co_return;
  asio::streambuf buf;
  auto [rerr, n] = co_await asio::async_read_until(sock, buf, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
  if (rerr) co_return;
  // read_until may take in more than the headers; n counts up to and including the blank line, so
  // only that much is copied.
  std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
  request_line = head.substr(0, head.find("\r\n"));
  co_await asio::async_write(sock, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
}

// The preset error makes a request that never finished look failed, not empty.
struct Asked {
  std::string request_line;
  engine::util::Result<std::string> result = engine::util::Error("not run");
};

// Runs server and client on one io_context in this thread. Port 0 lets the system pick a free
// port, and the acceptor is already listening before the client starts, so the connection cannot
// come too early.
Asked Ask(const std::string& answer, const std::string& path) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  Asked out;
  asio::co_spawn(io, EchoServer(acc, answer, out.request_line), asio::detached);
  auto url = gb::ParseEchoURL("http://127.0.0.1:" + std::to_string(acc.local_endpoint().port()) + path);
  EXPECT_TRUE(url.ok());
  // The lambda gets its values as parameters, which live in the coroutine frame; captures would
  // die with the temporary lambda.
  asio::co_spawn(
      io, [](gb::EchoURL u, Asked& o) -> asio::awaitable<void> {
        std::string local = "127.0.0.1";
        o.result = co_await gb::AskPublicIP(std::move(u), std::move(local));
      }(*url, out),
      asio::detached);
  // Returns as soon as both coroutines are done; the 10 s only limit a stuck exchange.
  io.run_for(10s);
  return out;
}

}  // namespace routestest

TEST(RoutesTest, EchoURLs) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    const char* port;
    const char* target;
  } cases[] = {
      {"http://echo.example:8080/ip", true, "echo.example", "8080", "/ip"},
      {"http://echo.example", true, "echo.example", "80", "/"},
      {"https://echo.example/ip", false, "", "", ""},
      {"http://:80/", false, "", "", ""},
      {"http://echo.example:8x/", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = gb::ParseEchoURL(c.url);
    ASSERT_EQ(u.ok(), c.ok);
    // A failed parse holds no URL, so the fields must not be read.
    if (!c.ok) continue;
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
  }
}

TEST(RoutesTest, EchoServiceAnswerIsTheAddressOrAnError) {
  auto good = routestest::Ask("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n203.0.113.7\n", "/ip");
  ASSERT_TRUE(good.result.ok()) << good.result.error().text();
  // The 12-byte body ends in a newline, which must be stripped from the address.
  EXPECT_EQ(*good.result, "203.0.113.7");
  EXPECT_EQ(good.request_line, "GET /ip HTTP/1.1");

  for (std::string bad : {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(routestest::Ask(bad, "/").result.ok());
  }
}

TEST(RoutesTest, RoutesMapLocalAndPublicAddressesAndTheirNets) {
  // One pair yields four entries. Both addresses lead to the public one, while the first three
  // octets of each lead to the full address on that net, so 192.168.1 gives 192.168.1.20.
  auto routes = gb::BuildRoutes({{"192.168.1.20", "203.0.113.7"}});
  std::map<std::string, std::string> want = {
      {"192.168.1.20", "203.0.113.7"}, {"203.0.113.7", "203.0.113.7"},
      {"192.168.1", "192.168.1.20"},   {"203.0.113", "203.0.113.7"},
  };
  EXPECT_EQ(routes, want);
  EXPECT_TRUE(gb::BuildRoutes({}).empty());
}

TEST(RoutesTest, WithoutAnEchoServiceNothingIsAskedAndRoutesStayEmpty) {
  gbtest::PluginFixture f;
  bool done = false;
  asio::co_spawn(
      f.io(), [](gb::GB28181Plugin& p, bool& d) -> asio::awaitable<void> {
        co_await p.initRoutes();
        d = true;
      }(f.plugin(), done),
      asio::detached);
  // The coroutine runs on the fixture's io_context, so it has to be driven until the flag is set.
  ASSERT_TRUE(f.RunUntil([&] { return done; }));
  EXPECT_EQ(f.log.With("LocalAndInternalIPs").size(), 1u);
  // With no routes, a lookup gives an empty string, not the address that was asked for.
  for (auto& ip : gb::LocalIPv4s()) EXPECT_EQ(f.plugin().Route(ip), "");
}
