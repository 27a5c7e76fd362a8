// Address routes: the public address of each local interface, learned from an echo service
// asked through that interface, so that devices behind NAT are recorded at an address they
// can be reached on.
#include "plugins/gb28181/gb28181_plugin.h"
#include "plugins/gb28181/routes.h"
#include "engine/util/text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <nlohmann/json.hpp>

namespace plugins::gb28181 {

namespace asio = boost::asio;
namespace beast = boost::beast;
using engine::util::Error;

namespace {
constexpr auto kEchoTimeout = std::chrono::seconds(3);
constexpr std::size_t kEchoBodyLimit = 1024;

// inet_pton takes nothing but four dotted decimal parts, so host names and shortened forms fail.
bool IsIPv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

}  // namespace

// After the scheme, echo:8080/ip gives host echo, port 8080 and target /ip. Without a slash the
// target is /, and without a colon the port keeps the value EchoURL starts with.
Result<EchoURL> ParseEchoURL(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.substr(0, kScheme.size()) != kScheme) return Error("echo service must be an http URL");
  url.remove_prefix(kScheme.size());
  EchoURL out;
  auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  auto colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    out.host = std::string(authority.substr(0, colon));
    out.port = std::string(authority.substr(colon + 1));
  } else {
    out.host = std::string(authority);
  }
  // Also catches a colon with nothing before or after it.
  if (out.host.empty() || out.port.empty()) return Error("echo service URL has no host or port");
  for (char c : out.port) {
    if (c < '0' || c > '9') return Error("echo service URL has a bad port");
  }
  return out;
}

std::vector<std::string> LocalIPv4s() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs can list an interface with a null address, so the pointer is tested before the
    // family is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    // In host order the first octet is the top byte, which the shifts below rely on.
    uint32_t a = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    bool loopback = (a >> 24) == 127;
    bool link_local = (a >> 16) == 0xA9FE;  // 169.254/16
    if (loopback || link_local) continue;
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf)) {
      out.emplace_back(buf);
    }
  }
  freeifaddrs(list);
  return out;
}

// Maps each local address to its public one, each public address to itself, and the first three
// octets of each to the full address. Local a.b.c.5 with public w.x.y.7 gives a.b.c.5 to w.x.y.7,
// w.x.y.7 to itself, a.b.c to a.b.c.5 and w.x.y to w.x.y.7. A prefix thus leads to the local
// address, not to its public one.
std::map<std::string, std::string> BuildRoutes(const std::map<std::string, std::string>& local_to_public) {
  std::map<std::string, std::string> routes;
  for (auto& [local, pub] : local_to_public) {
    routes[local] = pub;
    routes[pub] = pub;
  }
  // The keys are copied first because the loop below inserts into routes; walking the map itself
  // could meet a new a.b.c and shorten it again to a.b. When two addresses share a prefix, the
  // later one in text order wins.
  std::vector<std::string> keys;
  for (auto& [k, v] : routes) keys.push_back(k);
  for (auto& k : keys) {
    auto dot = k.rfind('.');
    if (dot != std::string::npos) routes[k.substr(0, dot)] = k;
  }
  return routes;
}

asio::awaitable<Result<std::string>> AskPublicIP(EchoURL url, std::string local) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  // Set once, so connect, write and read share the three seconds, and time spent resolving counts
  // against them.
  stream.expires_after(kEchoTimeout);
  asio::ip::tcp::resolver resolver(ex);
  auto [rerr, eps] = co_await resolver.async_resolve(url.host, url.port, asio::as_tuple(asio::use_awaitable));
  if (rerr) co_return Error("resolve " + url.host + ": " + rerr.message());
  boost::system::error_code ec;
  auto local_addr = asio::ip::make_address_v4(local, ec);
  if (ec) co_return Error("bad local address " + local);
  // The socket is opened and bound before connecting so that the request leaves through the given
  // interface, whose public address is the one wanted. Port 0 lets the system choose.
  stream.socket().open(asio::ip::tcp::v4(), ec);
  if (!ec) stream.socket().bind({local_addr, 0}, ec);
  if (ec) co_return Error("bind " + local + ": " + ec.message());
  asio::ip::tcp::endpoint target;
  for (auto& e : eps) {
    if (e.endpoint().address().is_v4()) {
      target = e.endpoint();
      break;
    }
  }
  // A default endpoint has port 0, which here means that the loop found no IPv4 result; the socket
  // was opened for IPv4 and could not use another kind.
  if (target.port() == 0) co_return Error("no IPv4 address for " + url.host);
  // Connecting to a single endpoint keeps the bound socket. The overload for a list of endpoints
  // closes and reopens it, which would lose the binding.
  auto [cerr] = co_await stream.async_connect(target, asio::as_tuple(asio::use_awaitable));
  if (cerr) co_return Error("connect " + url.host + ": " + cerr.message());

  beast::http::request<beast::http::empty_body> req{beast::http::verb::get, url.target, 11};
  req.set(beast::http::field::host, url.host);
  req.set(beast::http::field::user_agent, "Vexacast");
  auto [werr, wn] = co_await beast::http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  if (werr) co_return Error("write: " + werr.message());
  beast::flat_buffer buf;
  beast::http::response_parser<beast::http::string_body> parser;
  // A longer body makes the read fail, so a full web page is not buffered as an answer.
  parser.body_limit(kEchoBodyLimit);
  auto [rderr, rn] = co_await beast::http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
  if (rderr) co_return Error("read: " + rderr.message());
  auto& res = parser.get();
  if (res.result_int() != 200) co_return Error("echo service answered " + std::to_string(res.result_int()));
  // A trailing newline is common in such answers and would make the address check fail.
  std::string ip(engine::util::TrimSpace(res.body()));
  if (!IsIPv4(ip)) co_return Error("echo service answered no IPv4 address");
  co_return ip;
}

// Asks for one interface after another and leaves out those that fail. With no service configured
// or a bad URL, found stays empty and an empty route table is set.
asio::awaitable<void> GB28181Plugin::initRoutes() {
  std::map<std::string, std::string> found;
  if (!conf_.PublicIPService.empty()) {
    auto url = ParseEchoURL(conf_.PublicIPService);
    if (!url) {
      Logger().Error("initRoutes", {engine::log::Err(url.error())});
    } else {
      for (auto& local : LocalIPv4s()) {
        auto pub = co_await AskPublicIP(*url, local);
        // The context may have ended during the wait; the routes then stay as they were.
        if (ctx_.Done()) co_return;
        if (pub) {
          found[local] = *pub;
        } else {
          Logger().Debug("initRoutes", {engine::log::Str("local", local), engine::log::Err(pub.error())});
        }
      }
    }
  }
  auto routes = BuildRoutes(found);
  nlohmann::json j = routes;
  Logger().Info("LocalAndInternalIPs", {engine::log::Json("routes", j.dump())});
  // Comes last because the move empties routes, which the log entry above still reads.
  SetRoutes(std::move(routes));
}

}  // namespace plugins::gb28181
